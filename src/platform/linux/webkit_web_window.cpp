#include "platform/linux/webkit_web_window.h"

#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After the toolkits: Xlib's macros would break their declarations.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "base/build_settings.h"
#include "base/try.h"
#include "framework/app_scheme.h"
#include "framework/bridge.h"
#include "logs/log.h"

namespace larkspire::platform::linux {

using namespace framework;

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";

std::string text_of(char const* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

// An answer to a page's call that goes out once; a call that the agent drops is rejected rather than left hanging.
struct ReplySlot {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool answered = false;

    ReplySlot(WebKitScriptMessageReply* message_reply, JSCContext* value_context)
        : reply(webkit_script_message_reply_ref(message_reply))
        , context(JSC_CONTEXT(g_object_ref(value_context)))
    {
    }
    ReplySlot(ReplySlot const&) = delete;
    ReplySlot& operator=(ReplySlot const&) = delete;
    ~ReplySlot()
    {
        if (!answered)
            webkit_script_message_reply_return_error_message(reply, "The app dropped the call without an answer");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    void answer(std::string const& json)
    {
        if (answered)
            return;
        answered = true;
        JSCValue* value = jsc_value_new_from_json(context, json.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// The keys that a browser gives meaning to: reload, find, print, zoom, history, caret browsing, the inspector.
bool is_browser_shortcut(GdkEventKey const* event)
{
    auto const key = gdk_keyval_to_lower(event->keyval);
    bool const control = (event->state & GDK_CONTROL_MASK) != 0;
    bool const shift = (event->state & GDK_SHIFT_MASK) != 0;
    bool const alt = (event->state & GDK_MOD1_MASK) != 0;
    static constexpr std::array function_keys { GDK_KEY_F3, GDK_KEY_F5, GDK_KEY_F7, GDK_KEY_F12 };
    static constexpr std::array control_keys { GDK_KEY_r, GDK_KEY_f, GDK_KEY_g, GDK_KEY_p, GDK_KEY_plus, GDK_KEY_minus,
        GDK_KEY_equal, GDK_KEY_0, GDK_KEY_KP_Add, GDK_KEY_KP_Subtract, GDK_KEY_KP_0 };
    static constexpr std::array control_shift_keys { GDK_KEY_i, GDK_KEY_j, GDK_KEY_c, GDK_KEY_k };
    static constexpr std::array alt_keys { GDK_KEY_Left, GDK_KEY_Right, GDK_KEY_Home };
    auto const among = [key](auto const& keys) { return std::ranges::find(keys, key) != keys.end(); };
    return among(function_keys) || (control && among(control_keys)) || (control && shift && among(control_shift_keys))
        || (alt && among(alt_keys));
}

Cookie cookie_of(SoupCookie* cookie)
{
    Cookie result {
        .name = text_of(soup_cookie_get_name(cookie)),
        .value = text_of(soup_cookie_get_value(cookie)),
        .domain = text_of(soup_cookie_get_domain(cookie)),
        .path = text_of(soup_cookie_get_path(cookie)),
        .secure = soup_cookie_get_secure(cookie) != FALSE,
        .http_only = soup_cookie_get_http_only(cookie) != FALSE,
        .expires = std::nullopt,
        .same_site = std::nullopt,
    };
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
        result.expires = g_date_time_to_unix(expires);
    switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE:
        result.same_site = SameSite::Unrestricted;
        break;
    case SOUP_SAME_SITE_POLICY_LAX:
        result.same_site = SameSite::Lax;
        break;
    case SOUP_SAME_SITE_POLICY_STRICT:
        result.same_site = SameSite::Strict;
        break;
    }
    return result;
}

struct SoupCookieFree {
    void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
using SoupCookiePointer = std::unique_ptr<SoupCookie, SoupCookieFree>;

Result<SoupCookiePointer> soup_cookie_of(Cookie const& cookie)
{
    SoupCookiePointer made(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1));
    soup_cookie_set_secure(made.get(), cookie.secure);
    soup_cookie_set_http_only(made.get(), cookie.http_only);
    if (cookie.expires) {
        GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
        if (expires == nullptr)
            return failure(fmt::format("set the cookie {}", cookie.name), "its expiry is out of range");
        soup_cookie_set_expires(made.get(), expires);
        g_date_time_unref(expires);
    }
    if (cookie.same_site) {
        static constexpr std::array policies { SOUP_SAME_SITE_POLICY_NONE, SOUP_SAME_SITE_POLICY_LAX,
            SOUP_SAME_SITE_POLICY_STRICT };
        soup_cookie_set_same_site_policy(made.get(), policies[static_cast<std::size_t>(*cookie.same_site)]);
    }
    return made;
}

// A GIO callback's data: the answer of a waiting call.
template <typename T> struct AsyncAnswer {
    std::function<void(Result<T>)> done;
    std::string action;
};

std::string error_text_of(GError* error)
{
    std::string text = error == nullptr ? std::string("unknown error") : std::string(error->message);
    g_clear_error(&error);
    return text;
}

// The certificate's PEM and then its issuers' as far as the peer sent them.
std::string pem_chain_of(GTlsCertificate* certificate)
{
    std::string chain;
    for (GTlsCertificate* link = certificate; link != nullptr; link = g_tls_certificate_get_issuer(link)) {
        gchar* pem = nullptr;
        g_object_get(link, "certificate-pem", &pem, nullptr);
        if (pem != nullptr)
            chain += pem;
        g_free(pem);
        if (!chain.empty() && chain.back() != '\n')
            chain += '\n';
    }
    return chain;
}

struct Download {
    std::weak_ptr<WebKitWebWindow> window;
    std::string url;
    std::filesystem::path path;
    std::optional<std::string> error;
};

} // namespace

struct WebKitWebWindow::Native {
    WebKitWebWindow* self = nullptr;
    GtkWidget* window = nullptr; // Null once destroyed.
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr; // A reference of ours.
    gulong message_handler = 0;
    WindowOptions options;
    // The page the view has committed to: the document that runs, whatever the view starts to load next.
    std::string committed_url;
    // The URL of the load under way as it started or was redirected: the view's own URL already names the next
    // page while the last one ends.
    std::string loading_url;
    bool shortcuts_disabled = false;
    GtkWidget* box = nullptr;              // The menu bar above the web view.
    GtkWidget* menu_bar = nullptr;         // None until a menu is set.
    GtkAccelGroup* accelerators = nullptr; // The menu bar's.
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
    std::shared_ptr<WebKitWebWindow> keep_alive; // Until the window is destroyed.
    std::shared_ptr<WebViewEnvironment const> environment;
    // "host\n" + certificate chain, each accepted once: a page that fails again isn't reloaded again.
    std::set<std::string> accepted_certificates;

    ~Native()
    {
        if (content != nullptr)
            g_object_unref(content);
        if (accelerators != nullptr)
            g_object_unref(accelerators);
    }

    int scale() const { return gtk_widget_get_scale_factor(window); }
    std::string current_url() const { return text_of(webkit_web_view_get_uri(view)); }

    void send(WindowEvent& event)
    {
        if (options.on_event)
            options.on_event(*self, event);
    }

    PhysicalPosition position_now() const
    {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        return { x * scale(), y * scale() };
    }
    PhysicalSize size_now() const
    {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        return { static_cast<std::int32_t>(width * scale()), static_cast<std::int32_t>(height * scale()) };
    }

    // Signal handlers; `data` is the Native.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        WindowEvent event = CloseRequested {};
        native.send(event);
        return std::get<CloseRequested>(event).prevented;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        native.window = nullptr;
        native.menu_bar = nullptr;
        if (native.message_handler != 0)
            g_signal_handler_disconnect(native.content, native.message_handler);
        native.message_handler = 0;
        WindowEvent event = Destroyed {};
        native.send(event);
        native.view = nullptr;
        if (native.environment->events.on_window_destroyed)
            native.environment->events.on_window_destroyed(native.options.label);
        // The last reference may be this one: let go after the signal has returned.
        native.environment->loop->post([keep = std::move(native.keep_alive)] {});
    }

    static gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        WindowEvent event = FocusChanged { .focused = focus->in != 0 };
        native.send(event);
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        auto const position = native.position_now();
        PhysicalSize const size { static_cast<std::int32_t>(configure->width * native.scale()),
            static_cast<std::int32_t>(configure->height * native.scale()) };
        if (native.position != position) {
            native.position = position;
            WindowEvent event = Moved { .position = position };
            native.send(event);
        }
        if (native.size != size && native.window != nullptr) {
            native.size = size;
            WindowEvent event = Resized { .size = size };
            native.send(event);
        }
        return FALSE;
    }

    // A window manager's frame around a click-through window takes no clicks either: the frame and every other
    // ancestor up to the root get the same empty input shape (the window manager draws nothing there for an
    // undecorated window).
    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer)
    {
        GdkWindow* surface = gtk_widget_get_window(widget);
        if (surface == nullptr || !GDK_IS_X11_WINDOW(surface))
            return FALSE;
        Display* display = GDK_WINDOW_XDISPLAY(surface);
        ::Window window = GDK_WINDOW_XID(surface);
        gdk_x11_display_error_trap_push(gdk_window_get_display(surface));
        for (;;) {
            ::Window root = 0;
            ::Window parent = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
                break;
            if (children != nullptr)
                XFree(children);
            if (parent == 0 || parent == root)
                break;
            window = parent;
            XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(surface));
        return FALSE;
    }

    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* key, gpointer data)
    {
        auto const& native = *static_cast<Native*>(data);
        if (!native.shortcuts_disabled || !is_browser_shortcut(key))
            return FALSE;
        // The web view never sees the key; the window's own menu may still have it as an accelerator.
        gtk_window_activate_key(GTK_WINDOW(widget), key);
        return TRUE;
    }

    static void on_menu_activate(GtkMenuItem* item, gpointer data)
    {
        auto const& native = *static_cast<Native*>(data);
        auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "larkspire-menu-id"));
        if (id != nullptr && native.environment->events.on_menu_item)
            native.environment->events.on_menu_item(id);
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data)
    {
        return static_cast<Native*>(data)->shortcuts_disabled;
    }

    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Pages never open windows of their own.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE; // Responses: WebKit shows what it can and downloads the rest.
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        NavigationRequest request {
            .url = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))),
            .is_redirect = webkit_navigation_action_is_redirect(action) != FALSE,
            .is_user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
        };
        auto const& hook = native.options.hooks.on_navigation;
        if (!hook) {
            if (is_app_url(request.url) || request.url == "about:blank")
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        g_object_ref(decision);
        NavigationDecision answer([loop = native.environment->loop, decision](bool allow) {
            auto apply = [decision, allow] {
                if (allow)
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                g_object_unref(decision);
            };
            if (loop->is_loop_thread())
                apply();
            else
                loop->post(apply);
        });
        hook(request, std::move(answer));
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        if (load == WEBKIT_LOAD_FINISHED) {
            if (auto const& hook = native.options.hooks.on_page_load)
                hook({ .stage = LoadStage::Finished, .url = native.loading_url });
            return;
        }
        // By the time a load commits, the view's URL may already name a navigation begun since: the load keeps
        // the URL it started or was redirected with.
        if (load == WEBKIT_LOAD_COMMITTED)
            native.committed_url = native.loading_url;
        else
            native.loading_url = native.current_url();
        if (auto const& hook = native.options.hooks.on_page_load; hook && load == WEBKIT_LOAD_STARTED)
            hook({ .stage = LoadStage::Started, .url = native.loading_url });
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* url, GError* error, gpointer data)
    {
        auto const& native = *static_cast<Native*>(data);
        if (auto const& hook = native.options.hooks.on_load_failure) {
            bool const cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
                || g_error_matches(
                    error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
            hook({ .url = text_of(url), .error = text_of(error->message), .cancelled = cancelled });
        }
        return FALSE;
    }

    // A release build never overrides a TLS error. A developer build accepts the certificate of a host when the
    // hooks' second look passes, and loads the page again, once per host and certificate.
    static gboolean on_tls_errors(
        WebKitWebView* view, gchar* url, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        std::string const failing_url = text_of(url);
        // User information and the path never reach the log.
        std::string const origin = framework::origin_of(failing_url);
        auto const& verify = native.options.hooks.verify_certificate;
        if (!build_settings().developer_build || certificate == nullptr || !verify)
            return FALSE;
        GUri* parsed = g_uri_parse(failing_url.c_str(), G_URI_FLAGS_NONE, nullptr);
        std::string const host = parsed != nullptr ? text_of(g_uri_get_host(parsed)) : std::string();
        if (parsed != nullptr)
            g_uri_unref(parsed);
        if (host.empty())
            return FALSE;
        auto const chain = pem_chain_of(certificate);
        auto const verified = verify(chain, host);
        if (!verified) {
            LOG_WARNING(log_target, "Refused the TLS certificate of {}: {}", origin, verified.error().message);
            return FALSE;
        }
        if (!native.accepted_certificates.insert(host + "\n" + chain).second) {
            LOG_WARNING(
                log_target, "Refused the TLS certificate of {}: it was accepted before and failed again", origin);
            return FALSE;
        }
        LOG_INFO(log_target, "Accepted the pinned TLS certificate of {} in a developer build", origin);
        webkit_web_context_allow_tls_certificate_for_host(native.environment->context, certificate, host.c_str());
        // After the failed load has finished: the view reports that one before it starts another.
        g_object_ref(view);
        native.environment->loop->post([view, failing_url] {
            webkit_web_view_load_uri(view, failing_url.c_str());
            g_object_unref(view);
        });
        return TRUE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        native.committed_url.clear();
        if (auto const& hook = native.options.hooks.on_web_process_end) {
            switch (reason) {
            case WEBKIT_WEB_PROCESS_CRASHED:
                hook(WebProcessEnd::Crashed);
                break;
            case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
                hook(WebProcessEnd::OutOfMemory);
                break;
            case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
                hook(WebProcessEnd::EndedByTheAgent);
                break;
            }
        }
    }

    // Camera, microphone, location, notifications and the like: no page of a window gets them.
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
    {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto& native = *static_cast<Native*>(data);
        auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
        gchar* body = jsc_value_to_json(value, 0);
        // A foreign current URL means the view is leaving for another page; a foreign committed URL means another
        // page still runs. Either way the sender may not be one of the app's pages.
        auto const current = native.current_url();
        PageMessage message {
            .body = text_of(body),
            .url = is_app_url(current) ? native.committed_url : current,
            .reply = [slot](std::string reply_json) { slot->answer(reply_json); },
        };
        g_free(body);
        if (native.environment->events.on_page_message)
            native.environment->events.on_page_message(*native.self, std::move(message));
        return TRUE;
    }

    // Downloads.
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
    {
        auto& state = *static_cast<Download*>(data);
        auto window = state.window.lock();
        if (!window || window->m_native->window == nullptr || !window->m_native->options.hooks.on_download_start) {
            webkit_download_cancel(download);
            return TRUE;
        }
        auto path = window->m_native->options.hooks.on_download_start(
            { .url = state.url, .suggested_file_name = text_of(suggested) });
        if (!path) {
            webkit_download_cancel(download);
            return TRUE;
        }
        state.path = *path;
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, path->c_str());
        return TRUE;
    }

    static void on_download_failed(WebKitDownload*, GError* error, gpointer data)
    {
        static_cast<Download*>(data)->error = text_of(error->message);
    }

    static void on_download_finished(WebKitDownload*, gpointer data)
    {
        auto const& state = *static_cast<Download*>(data);
        auto window = state.window.lock();
        if (!window || window->m_native->window == nullptr || !window->m_native->options.hooks.on_download_end)
            return;
        window->m_native->options.hooks.on_download_end({
            .url = state.url,
            .path = state.path,
            .succeeded = !state.error,
            .error = state.error.value_or(""),
        });
    }
};

WebKitWebWindow::WebKitWebWindow(std::shared_ptr<WebViewEnvironment const> environment, std::string label)
    : m_environment(std::move(environment))
    , m_label(std::move(label))
    , m_native(std::make_unique<Native>())
{
}

WebKitWebWindow::~WebKitWebWindow()
{
    // The GTK side is let go of on its own thread.
    if (!m_environment->loop->is_loop_thread())
        m_environment->loop->post([native = std::shared_ptr<Native>(std::move(m_native))] {});
}

Result<std::shared_ptr<WebKitWebWindow>> WebKitWebWindow::create(
    std::shared_ptr<WebViewEnvironment const> environment, WindowOptions options, WebWindow* owner)
{
    std::shared_ptr<WebKitWebWindow> window(new WebKitWebWindow(environment, options.label));
    auto& native = *window->m_native;
    native.self = window.get();
    native.environment = environment;
    native.options = std::move(options);
    auto const& settings = native.options;

    native.content = webkit_user_content_manager_new();
    // The page script goes into the app's own pages only; other pages (the backend's site) never get it.
    auto const allowed = fmt::format("{}/*", app_origin);
    std::array<char const*, 2> allow_list { allowed.c_str(), nullptr };
    WebKitUserScript* script = webkit_user_script_new(environment->bridge_script.c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(native.content, script);
    webkit_user_script_unref(script);
    std::string const channel(bridge_channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(native.content, channel.c_str(), nullptr);
    native.message_handler
        = g_signal_connect(native.content, fmt::format("script-message-with-reply-received::{}", channel).c_str(),
            G_CALLBACK(Native::on_script_message), &native);

    native.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", environment->context, "user-content-manager", native.content, nullptr));
    g_object_set_data(G_OBJECT(native.view), "larkspire-window", window.get());
    native.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* top = GTK_WINDOW(native.window);

    gtk_window_set_title(top, settings.title.c_str());
    auto const width = static_cast<int>(std::lround(settings.inner_size.width));
    auto const height = static_cast<int>(std::lround(settings.inner_size.height));
    gtk_window_set_default_size(top, width, height);
    gtk_window_set_resizable(top, settings.resizable);
    if (!settings.resizable)
        gtk_widget_set_size_request(GTK_WIDGET(native.view), width, height);
    if (settings.centered)
        gtk_window_set_position(top, GTK_WIN_POS_CENTER);
    else if (settings.position)
        gtk_window_move(top, static_cast<int>(std::lround(settings.position->x)),
            static_cast<int>(std::lround(settings.position->y)));
    gtk_window_set_decorated(top, settings.decorations);
    gtk_window_set_deletable(top, settings.closable);
    gtk_window_set_keep_above(top, settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(top, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(top, settings.skip_taskbar);
    if (settings.all_workspaces)
        gtk_window_stick(top);
    if (!settings.focusable) {
        gtk_window_set_accept_focus(top, FALSE);
        gtk_window_set_focus_on_map(top, FALSE);
        gtk_widget_set_can_focus(GTK_WIDGET(native.view), FALSE);
    }
    if (settings.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(native.window)))
            gtk_widget_set_visual(native.window, visual);
        gtk_widget_set_app_paintable(native.window, TRUE);
        GdkRGBA const clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(native.view, &clear);
    }
    if (auto* owner_window = dynamic_cast<WebKitWebWindow*>(owner); owner_window && owner_window->m_native->window)
        gtk_window_set_transient_for(top, GTK_WINDOW(owner_window->m_native->window));

    native.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(native.box), GTK_WIDGET(native.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(native.window), native.box);
    gtk_widget_show(GTK_WIDGET(native.view));
    gtk_widget_show(native.box);

    g_signal_connect(native.window, "delete-event", G_CALLBACK(Native::on_delete), &native);
    g_signal_connect(native.window, "destroy", G_CALLBACK(Native::on_destroy), &native);
    g_signal_connect(native.window, "focus-in-event", G_CALLBACK(Native::on_focus), &native);
    g_signal_connect(native.window, "focus-out-event", G_CALLBACK(Native::on_focus), &native);
    g_signal_connect(native.window, "configure-event", G_CALLBACK(Native::on_configure), &native);
    // Before the window hands the key to the web view.
    g_signal_connect(native.window, "key-press-event", G_CALLBACK(Native::on_key_press), &native);
    g_signal_connect(native.view, "context-menu", G_CALLBACK(Native::on_context_menu), &native);
    g_signal_connect(native.view, "decide-policy", G_CALLBACK(Native::on_decide_policy), &native);
    g_signal_connect(native.view, "load-changed", G_CALLBACK(Native::on_load_changed), &native);
    g_signal_connect(native.view, "load-failed", G_CALLBACK(Native::on_load_failed), &native);
    g_signal_connect(native.view, "load-failed-with-tls-errors", G_CALLBACK(Native::on_tls_errors), &native);
    g_signal_connect(native.view, "web-process-terminated", G_CALLBACK(Native::on_web_process_terminated), &native);
    g_signal_connect(native.view, "permission-request", G_CALLBACK(Native::on_permission_request), &native);

    // What only the realised window can take.
    gtk_widget_realize(native.window);
    GdkWindow* surface = gtk_widget_get_window(native.window);
    if (settings.click_through) {
        cairo_region_t* nothing = cairo_region_create();
        gdk_window_input_shape_combine_region(surface, nothing, 0, 0);
        cairo_region_destroy(nothing);
        g_signal_connect(native.window, "map-event", G_CALLBACK(Native::on_map), nullptr);
    }
    if (settings.transparent && !settings.decorations) {
        // No compositing manager's shadow around it: nothing could rebuild the pixels beneath a shadow.
        long const none = 0;
        gdk_property_change(surface, gdk_atom_intern_static_string("_COMPTON_SHADOW"),
            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
            reinterpret_cast<guchar const*>(&none), 1);
    }
    if (!settings.minimizable) {
        int functions = GDK_FUNC_MOVE;
        if (settings.resizable)
            functions |= GDK_FUNC_RESIZE | GDK_FUNC_MAXIMIZE;
        if (settings.closable)
            functions |= GDK_FUNC_CLOSE;
        gdk_window_set_functions(surface, static_cast<GdkWMFunction>(functions));
    }

    native.keep_alive = window;
    webkit_web_view_load_uri(native.view, settings.url.c_str());
    if (settings.visible)
        gtk_widget_show(native.window);
    return window;
}

template <typename T>
Result<T> WebKitWebWindow::with_window(std::string_view action, std::function<Result<T>(Native&)> work)
{
    return m_environment->loop->call<T>(
        [self = shared_from_this(), action = std::string(action), work = std::move(work)]() -> Result<T> {
            if (self->m_native->window == nullptr)
                return failure(action, fmt::format("the window {} is closed", self->m_label));
            return work(*self->m_native);
        },
        m_environment->call_deadline);
}

Result<> WebKitWebWindow::show()
{
    return with_window<void>("show the window", [](Native& native) -> Result<> {
        gtk_widget_show(native.window);
        return {};
    });
}

Result<> WebKitWebWindow::hide()
{
    return with_window<void>("hide the window", [](Native& native) -> Result<> {
        gtk_widget_hide(native.window);
        return {};
    });
}

Result<> WebKitWebWindow::focus()
{
    return with_window<void>("focus the window", [](Native& native) -> Result<> {
        gtk_window_present_with_time(GTK_WINDOW(native.window), GDK_CURRENT_TIME);
        return {};
    });
}

Result<> WebKitWebWindow::unminimize()
{
    return with_window<void>("unminimise the window", [](Native& native) -> Result<> {
        gtk_window_deiconify(GTK_WINDOW(native.window));
        return {};
    });
}

Result<> WebKitWebWindow::maximize()
{
    return with_window<void>("maximise the window", [](Native& native) -> Result<> {
        gtk_window_maximize(GTK_WINDOW(native.window));
        return {};
    });
}

Result<> WebKitWebWindow::center()
{
    return with_window<void>("centre the window", [](Native& native) -> Result<> {
        GdkDisplay* display = gtk_widget_get_display(native.window);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(native.window));
        if (monitor == nullptr)
            return failure("centre the window", "it is on no monitor");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(native.window), &width, &height);
        gtk_window_move(
            GTK_WINDOW(native.window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

Result<> WebKitWebWindow::close()
{
    return with_window<void>("close the window", [](Native& native) -> Result<> {
        gtk_widget_destroy(native.window);
        return {};
    });
}

Result<> WebKitWebWindow::set_title(std::string title)
{
    return with_window<void>("set the window's title", [title = std::move(title)](Native& native) -> Result<> {
        gtk_window_set_title(GTK_WINDOW(native.window), title.c_str());
        return {};
    });
}

Result<bool> WebKitWebWindow::is_visible()
{
    return with_window<bool>("ask whether the window is visible",
        [](Native& native) -> Result<bool> { return gtk_widget_get_visible(native.window) != FALSE; });
}

Result<bool> WebKitWebWindow::is_minimized()
{
    return with_window<bool>("ask whether the window is minimised", [](Native& native) -> Result<bool> {
        GdkWindow* surface = gtk_widget_get_window(native.window);
        return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<bool> WebKitWebWindow::is_maximized()
{
    return with_window<bool>("ask whether the window is maximised",
        [](Native& native) -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(native.window)) != FALSE; });
}

Result<PhysicalPosition> WebKitWebWindow::outer_position()
{
    return with_window<PhysicalPosition>(
        "read the window's position", [](Native& native) -> Result<PhysicalPosition> { return native.position_now(); });
}

Result<PhysicalSize> WebKitWebWindow::inner_size()
{
    return with_window<PhysicalSize>(
        "read the window's size", [](Native& native) -> Result<PhysicalSize> { return native.size_now(); });
}

Result<PhysicalSize> WebKitWebWindow::outer_size()
{
    return with_window<PhysicalSize>("read the window's outer size", [](Native& native) -> Result<PhysicalSize> {
        GdkWindow* surface = gtk_widget_get_window(native.window);
        if (surface == nullptr)
            return native.size_now();
        GdkRectangle frame;
        gdk_window_get_frame_extents(surface, &frame);
        return PhysicalSize { static_cast<std::int32_t>(frame.width * native.scale()),
            static_cast<std::int32_t>(frame.height * native.scale()) };
    });
}

Result<double> WebKitWebWindow::scale_factor()
{
    return with_window<double>("read the window's scale factor",
        [](Native& native) -> Result<double> { return static_cast<double>(native.scale()); });
}

Result<> WebKitWebWindow::set_outer_position(PhysicalPosition position)
{
    return with_window<void>("move the window", [position](Native& native) -> Result<> {
        gtk_window_move(GTK_WINDOW(native.window), position.x / native.scale(), position.y / native.scale());
        return {};
    });
}

Result<> WebKitWebWindow::set_inner_size(LogicalSize size)
{
    return with_window<void>("resize the window", [size](Native& native) -> Result<> {
        auto const width = static_cast<int>(std::lround(size.width));
        auto const height = static_cast<int>(std::lround(size.height));
        if (width <= 0 || height <= 0)
            return failure("resize the window", fmt::format("{} × {} is no size", size.width, size.height));
        // A window that the user can't resize keeps the size its web view asks for.
        if (!gtk_window_get_resizable(GTK_WINDOW(native.window)))
            gtk_widget_set_size_request(GTK_WIDGET(native.view), width, height);
        gtk_window_resize(GTK_WINDOW(native.window), width, height);
        return {};
    });
}

Result<> WebKitWebWindow::set_page_zoom(double factor)
{
    return with_window<void>("zoom the page", [factor](Native& native) -> Result<> {
        if (!std::isfinite(factor) || factor <= 0)
            return failure("zoom the page", fmt::format("{} is no zoom factor", factor));
        webkit_web_view_set_zoom_level(native.view, factor);
        return {};
    });
}

Result<std::string> WebKitWebWindow::url()
{
    return with_window<std::string>(
        "read the web view's URL", [](Native& native) -> Result<std::string> { return native.current_url(); });
}

Result<> WebKitWebWindow::navigate(std::string url)
{
    return with_window<void>("navigate the web view", [url = std::move(url)](Native& native) -> Result<> {
        webkit_web_view_load_uri(native.view, url.c_str());
        return {};
    });
}

Result<> WebKitWebWindow::reload()
{
    return with_window<void>("reload the web view", [](Native& native) -> Result<> {
        webkit_web_view_reload(native.view);
        return {};
    });
}

Result<> WebKitWebWindow::emit(std::string_view event, nlohmann::json const& payload)
{
    auto script = TRY(dispatch_script(event, payload));
    auto send = [self = shared_from_this(), script = std::move(script)] {
        auto const& native = *self->m_native;
        if (native.window == nullptr || !is_app_url(native.committed_url) || !is_app_url(native.current_url()))
            return;
        webkit_web_view_evaluate_javascript(
            native.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    if (m_environment->loop->is_loop_thread())
        send();
    else if (!m_environment->loop->post(std::move(send)))
        return failure(fmt::format("send the event {}", event), "the event loop has ended");
    return {};
}

Result<std::vector<Cookie>> WebKitWebWindow::cookies(std::string url)
{
    constexpr auto action = "read the cookies";
    using Answer = AsyncAnswer<std::vector<Cookie>>;
    return m_environment->loop->call_async<std::vector<Cookie>>(
        [self = shared_from_this(), url = std::move(url)](std::function<void(Result<std::vector<Cookie>>)> done) {
            auto const& native = *self->m_native;
            if (native.window == nullptr) {
                done(failure(action, fmt::format("the window {} is closed", self->m_label)));
                return;
            }
            auto* manager
                = webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(native.view));
            webkit_cookie_manager_get_cookies(
                manager, url.c_str(), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                    GError* error = nullptr;
                    GList* list
                        = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
                    if (error != nullptr) {
                        answer->done(failure(answer->action, error_text_of(error)));
                        return;
                    }
                    std::vector<Cookie> cookies;
                    for (GList* item = list; item != nullptr; item = item->next) {
                        cookies.push_back(cookie_of(static_cast<SoupCookie*>(item->data)));
                        soup_cookie_free(static_cast<SoupCookie*>(item->data));
                    }
                    g_list_free(list);
                    answer->done(std::move(cookies));
                },
                new Answer { .done = std::move(done), .action = action });
        },
        m_environment->call_deadline);
}

namespace {

void answer_cookie_change(GObject* source, GAsyncResult* result, gpointer data, bool add)
{
    std::unique_ptr<AsyncAnswer<void>> answer(static_cast<AsyncAnswer<void>*>(data));
    GError* error = nullptr;
    auto* manager = WEBKIT_COOKIE_MANAGER(source);
    bool const done = add ? webkit_cookie_manager_add_cookie_finish(manager, result, &error)
                          : webkit_cookie_manager_delete_cookie_finish(manager, result, &error);
    if (!done)
        answer->done(failure(answer->action, error_text_of(error)));
    else
        answer->done({});
}

} // namespace

Result<> WebKitWebWindow::change_cookie(Cookie const& cookie, bool add)
{
    auto const action = fmt::format("{} the cookie {}", add ? "set" : "delete", cookie.name);
    auto made = std::shared_ptr<SoupCookie>(TRY(soup_cookie_of(cookie)));
    return m_environment->loop->call_async<void>(
        [self = shared_from_this(), made, action, add](std::function<void(Result<>)> done) {
            auto const& native = *self->m_native;
            if (native.window == nullptr) {
                done(failure(action, fmt::format("the window {} is closed", self->m_label)));
                return;
            }
            auto* manager
                = webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(native.view));
            auto* answer = new AsyncAnswer<void> { .done = std::move(done), .action = action };
            if (add)
                webkit_cookie_manager_add_cookie(
                    manager, made.get(), nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        answer_cookie_change(source, result, data, true);
                    },
                    answer);
            else
                webkit_cookie_manager_delete_cookie(
                    manager, made.get(), nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                        answer_cookie_change(source, result, data, false);
                    },
                    answer);
        },
        m_environment->call_deadline);
}

Result<> WebKitWebWindow::set_cookie(Cookie cookie)
{
    return change_cookie(cookie, true);
}

Result<> WebKitWebWindow::delete_cookie(Cookie cookie)
{
    return change_cookie(cookie, false);
}

Result<> WebKitWebWindow::disable_browser_shortcuts()
{
    return with_window<void>("switch off the browser shortcuts", [](Native& native) -> Result<> {
        native.shortcuts_disabled = true;
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(native.view), FALSE);
        return {};
    });
}

Result<std::uint64_t> WebKitWebWindow::native_id()
{
    return with_window<std::uint64_t>("read the window's id", [](Native& native) -> Result<std::uint64_t> {
        GdkWindow* surface = gtk_widget_get_window(native.window);
        if (surface == nullptr || !GDK_IS_X11_WINDOW(surface))
            return failure("read the window's id", "it is not an X11 window");
        return static_cast<std::uint64_t>(gdk_x11_window_get_xid(surface));
    });
}

namespace {

// "CmdOrCtrl+Shift+Q" or "F5" in GTK's notation ("<Control><Shift>q", "F5"); empty when it names no key.
std::string gtk_accelerator(std::string const& accelerator)
{
    std::string result;
    std::size_t start = 0;
    while (true) {
        auto const plus = accelerator.find('+', start);
        std::string const part = accelerator.substr(start, plus == std::string::npos ? plus : plus - start);
        if (plus == std::string::npos) {
            result += part.size() == 1 ? std::string(1, static_cast<char>(std::tolower(part[0]))) : part;
            return result;
        }
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control")
            result += "<Control>";
        else if (part == "Shift")
            result += "<Shift>";
        else if (part == "Alt")
            result += "<Alt>";
        else
            return {};
        start = plus + 1;
    }
}

} // namespace

Result<> WebKitWebWindow::set_menu(Menu menu)
{
    return with_window<void>("set the window's menu", [menu = std::move(menu)](Native& native) -> Result<> {
        // The bar stays and only its items are replaced, so that the web view keeps its size and its picture.
        if (native.menu_bar != nullptr) {
            gtk_container_foreach(
                GTK_CONTAINER(native.menu_bar), +[](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
                nullptr);
        }
        if (native.accelerators != nullptr) {
            gtk_window_remove_accel_group(GTK_WINDOW(native.window), native.accelerators);
            g_object_unref(native.accelerators);
        }
        native.accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(native.window), native.accelerators);
        bool const new_bar = native.menu_bar == nullptr;
        if (new_bar)
            native.menu_bar = gtk_menu_bar_new();
        std::function<void(GtkWidget*, std::vector<MenuEntry> const&)> fill
            = [&](GtkWidget* shell, std::vector<MenuEntry> const& entries) {
                  for (auto const& entry : entries) {
                      GtkWidget* widget = nullptr;
                      char const* id = nullptr;
                      if (auto const* item = std::get_if<MenuItem>(&entry.value)) {
                          widget = gtk_menu_item_new_with_mnemonic(underscore_mnemonics(item->text).c_str());
                          gtk_widget_set_sensitive(widget, item->enabled);
                          id = item->id.c_str();
                          guint key = 0;
                          GdkModifierType modifiers {};
                          if (item->accelerator)
                              gtk_accelerator_parse(gtk_accelerator(*item->accelerator).c_str(), &key, &modifiers);
                          if (key != 0)
                              gtk_widget_add_accelerator(
                                  widget, "activate", native.accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
                      } else if (auto const* check = std::get_if<CheckMenuItem>(&entry.value)) {
                          widget = gtk_check_menu_item_new_with_mnemonic(underscore_mnemonics(check->text).c_str());
                          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), check->checked);
                          gtk_widget_set_sensitive(widget, check->enabled);
                          id = check->id.c_str();
                      } else if (auto const* submenu = std::get_if<Submenu>(&entry.value)) {
                          widget = gtk_menu_item_new_with_mnemonic(underscore_mnemonics(submenu->text).c_str());
                          gtk_widget_set_sensitive(widget, submenu->enabled);
                          GtkWidget* inner = gtk_menu_new();
                          gtk_menu_set_accel_group(GTK_MENU(inner), native.accelerators);
                          fill(inner, submenu->entries);
                          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
                      } else {
                          widget = gtk_separator_menu_item_new();
                      }
                      if (id != nullptr) {
                          g_object_set_data_full(G_OBJECT(widget), "larkspire-menu-id", g_strdup(id), g_free);
                          g_signal_connect(widget, "activate", G_CALLBACK(Native::on_menu_activate), &native);
                      }
                      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
                  }
              };
        fill(native.menu_bar, menu.entries);
        if (new_bar)
            gtk_box_pack_start(GTK_BOX(native.box), native.menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(native.menu_bar);
        return {};
    });
}

Result<> WebKitWebWindow::set_event_handler(WindowEventHandler handler)
{
    return with_window<void>(
        "set the window's event handler", [handler = std::move(handler)](Native& native) -> Result<> {
            native.options.on_event = handler;
            return {};
        });
}

void WebKitWebWindow::on_download_started(WebKitDownload* download)
{
    auto const& native = *m_native;
    if (native.window == nullptr || !native.options.hooks.on_download_start) {
        LOG_DEBUG(log_target, "Refused a download in the window {}: it takes none", m_label);
        webkit_download_cancel(download);
        return;
    }
    auto* state = new Download {
        .window = weak_from_this(),
        .url = text_of(webkit_uri_request_get_uri(webkit_download_get_request(download))),
        .path = {},
        .error = std::nullopt,
    };
    g_object_set_data_full(
        G_OBJECT(download), "larkspire-download", state, [](gpointer data) { delete static_cast<Download*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(Native::on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(Native::on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(Native::on_download_finished), state);
}

} // namespace larkspire::platform::linux
