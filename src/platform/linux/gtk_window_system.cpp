#include "platform/linux/gtk_window_system.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/try.h"
#include "framework/app_scheme.h"
#include "platform/linux/gtk_single_instance.h"
#include "platform/linux/sni_tray_icon.h"
#include "platform/linux/webkit_web_window.h"
#include "platform/process.h"

namespace larkspire::platform::linux {

using namespace framework;

struct GtkWindowSystem::Scheme {
    std::span<EmbeddedFile const> pages;
    std::string const policy { content_security_policy() };

    static void on_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto const& scheme = *static_cast<Scheme*>(data);
        PageResponse page;
        if (is_app_url(webkit_uri_scheme_request_get_uri(request)))
            page = serve_page(scheme.pages, webkit_uri_scheme_request_get_path(request));
        // The pages are in the binary for the life of the process: the stream borrows them.
        GInputStream* stream
            = g_memory_input_stream_new_from_data(page.body.data(), static_cast<gssize>(page.body.size()), nullptr);
        WebKitURISchemeResponse* response
            = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // With headers of its own, a response takes its type from them, not from set_content_type.
        if (!page.content_type.empty()) {
            std::string const type(page.content_type);
            webkit_uri_scheme_response_set_content_type(response, type.c_str());
            soup_message_headers_append(headers, "Content-Type", type.c_str());
        }
        soup_message_headers_append(headers, "Content-Security-Policy", scheme.policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }
};

namespace {

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* window = view == nullptr
        ? nullptr
        : static_cast<WebKitWebWindow*>(g_object_get_data(G_OBJECT(view), "larkspire-window"));
    if (window == nullptr)
        webkit_download_cancel(download);
    else
        window->on_download_started(download);
}

} // namespace

GtkWindowSystem::GtkWindowSystem(std::chrono::milliseconds call_deadline)
    : m_call_deadline(call_deadline)
    , m_loop(std::make_shared<GtkEventLoop>())
{
}

GtkWindowSystem::~GtkWindowSystem()
{
    m_loop->end();
    if (m_environment && m_environment->context != nullptr)
        g_object_unref(m_environment->context);
}

Result<std::unique_ptr<GtkWindowSystem>> GtkWindowSystem::open(std::chrono::milliseconds call_deadline)
{
    // GTK would switch the whole process to the user's locale, which changes how the C library writes numbers.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
        char const* display = g_getenv("DISPLAY");
        return failure("open the display",
            display == nullptr ? std::string("DISPLAY is not set") : fmt::format("{} can't be opened", display));
    }
    return std::unique_ptr<GtkWindowSystem>(new GtkWindowSystem(call_deadline));
}

bool GtkWindowSystem::post(std::function<void()> task)
{
    return m_loop->post(std::move(task));
}

bool GtkWindowSystem::is_loop_thread() const
{
    return m_loop->is_loop_thread();
}

Result<> GtkWindowSystem::start(WebContent content, WindowSystemEvents events)
{
    if (m_environment)
        return failure("start the window system", "it runs already");
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_website_data_manager_set_tls_errors_policy(
        webkit_web_context_get_website_data_manager(context), WEBKIT_TLS_ERRORS_POLICY_FAIL);

    m_scheme = std::make_unique<Scheme>();
    m_scheme->pages = content.pages;
    std::string const scheme(app_scheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Scheme::on_request, m_scheme.get(), nullptr);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

    auto environment = std::make_shared<WebViewEnvironment>();
    environment->loop = m_loop;
    environment->context = context;
    environment->bridge_script = std::string(content.bridge_script);
    environment->events = std::move(events);
    environment->call_deadline = m_call_deadline;
    m_environment = std::move(environment);
    return {};
}

void GtkWindowSystem::run_loop()
{
    m_loop->run();
    m_loop->end();
}

void GtkWindowSystem::quit_loop()
{
    m_loop->quit();
}

Result<std::shared_ptr<WebWindow>> GtkWindowSystem::build_window(WindowOptions options, WebWindow* owner)
{
    if (!m_environment)
        return failure("build the window", "the window system is not started");
    return TRY(WebKitWebWindow::create(m_environment, std::move(options), owner));
}

Result<std::vector<Monitor>> GtkWindowSystem::monitors()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return failure("list the monitors", "there is no display");
    std::vector<Monitor> monitors;
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, index);
        int const scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle geometry;
        GdkRectangle work_area;
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work_area);
        char const* model = gdk_monitor_get_model(monitor);
        auto const size = [scale](GdkRectangle const& area) {
            return PhysicalSize { static_cast<std::int32_t>(area.width * scale),
                static_cast<std::int32_t>(area.height * scale) };
        };
        monitors.push_back({
            .name = model == nullptr ? std::string() : std::string(model),
            .position = { geometry.x * scale, geometry.y * scale },
            .size = size(geometry),
            .work_area_position = { work_area.x * scale, work_area.y * scale },
            .work_area_size = size(work_area),
            .scale_factor = static_cast<double>(scale),
        });
    }
    return monitors;
}

void GtkWindowSystem::show_message_dialog(MessageDialog const& dialog)
{
    static constexpr std::array types { GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_ERROR };
    GtkWidget* window
        = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, types[static_cast<std::size_t>(dialog.kind)],
            dialog.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(window), dialog.title.c_str());
    // It has no parent to be centred on, and the screen's corner is where nobody looks for it.
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    static constexpr std::array responses { GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL };
    for (std::size_t index = 0; index < dialog.buttons.size() && index < responses.size(); ++index)
        gtk_dialog_add_button(GTK_DIALOG(window), dialog.buttons[index].c_str(), responses[index]);
    // The answer handler lives as long as the dialog.
    auto* answer = new std::function<void(bool)>(dialog.on_answer);
    g_signal_connect_data(
        window, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
            auto const& handler = *static_cast<std::function<void(bool)>*>(data);
            if (handler)
                handler(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags {});
    gtk_widget_show(window);
}

Result<> GtkWindowSystem::open_url(std::string const& url)
{
    gchar* program = g_find_program_in_path("xdg-open");
    if (program == nullptr)
        return failure("open the URL", "xdg-open is not installed");
    std::string const path(program);
    g_free(program);
    std::array<std::string, 1> const arguments { url };
    return start_program(path, arguments);
}

Result<std::shared_ptr<TrayIcon>> GtkWindowSystem::create_tray_icon(
    TrayIconOptions options, std::function<void(std::string const& item_id)> on_menu_item)
{
    return create_sni_tray_icon(m_loop, m_call_deadline, std::move(options), std::move(on_menu_item));
}

Result<> GtkWindowSystem::open_path(std::filesystem::path const& path)
{
    // GIO picks the default program for the file's type (a folder's is the file manager) and starts it without a
    // shell.
    GFile* target = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(target);
    g_object_unref(target);
    GError* error = nullptr;
    bool const started = g_app_info_launch_default_for_uri(uri, nullptr, &error) != FALSE;
    g_free(uri);
    if (!started) {
        std::string const cause = error == nullptr ? std::string("unknown error") : std::string(error->message);
        g_clear_error(&error);
        return failure("open the path", cause);
    }
    return {};
}

Result<> GtkWindowSystem::open_in_text_editor(std::filesystem::path const& file)
{
    constexpr auto action = "start the text editor";
    // The desktop rarely knows a log file's own type as text, so plain text chooses the program: the user's
    // default for it, else the first application that says it opens it.
    GAppInfo* editor = g_app_info_get_default_for_type("text/plain", FALSE);
    if (editor == nullptr) {
        GList* candidates = g_app_info_get_recommended_for_type("text/plain");
        if (candidates != nullptr)
            editor = G_APP_INFO(g_object_ref(candidates->data));
        g_list_free_full(candidates, g_object_unref);
    }
    if (editor == nullptr)
        return failure(action, "no application opens plain text");
    // GIO starts it from its desktop entry with an argument vector, without a shell.
    GFile* target = g_file_new_for_path(file.c_str());
    GList files { .data = target, .next = nullptr, .prev = nullptr };
    GError* error = nullptr;
    bool const started = g_app_info_launch(editor, &files, nullptr, &error) != FALSE;
    g_object_unref(target);
    std::string const name = g_app_info_get_name(editor) == nullptr ? "" : g_app_info_get_name(editor);
    g_object_unref(editor);
    if (!started) {
        std::string const cause = error == nullptr ? std::string("unknown error") : std::string(error->message);
        g_clear_error(&error);
        return failure(action, fmt::format("{}: {}", name, cause));
    }
    return {};
}

Result<InstanceOutcome> GtkWindowSystem::claim_instance(
    std::filesystem::path const& folder, SecondStart const& start, std::function<void(SecondStart)> on_second_start)
{
    return claim_gtk_instance(folder, start, std::move(on_second_start));
}

} // namespace larkspire::platform::linux
