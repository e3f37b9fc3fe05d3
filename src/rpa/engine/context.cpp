#include "rpa/engine/context.h"

#include "logs/log.h"
#include "rpa/engine/execution_ui.h"

namespace larkspire::rpa {

namespace {

class UnavailableScreen final : public platform::Screen {
public:
    explicit UnavailableScreen(std::string reason)
        : m_reason(std::move(reason))
    {
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override { return error_text(m_reason); }
    Result<Box> virtual_screen() override { return error_text(m_reason); }
    Result<std::unique_ptr<platform::CaptureExclusion>> exclude_windows() override { return error_text(m_reason); }
    Result<std::chrono::steady_clock::time_point> capture(
        Box, std::span<platform::WindowId const>, std::span<std::uint8_t>) override
    {
        return error_text(m_reason);
    }

private:
    std::string m_reason;
};

} // namespace

std::shared_ptr<platform::Screen> unavailable_screen(std::string reason)
{
    return std::make_shared<UnavailableScreen>(std::move(reason));
}

RpaContext::RpaContext(Parts parts)
    : m_execution_id(std::move(parts.execution_id))
    , m_temp_dir(std::move(parts.temp_dir))
    , m_config(std::move(parts.config))
    , m_extension_versions(std::move(parts.extension_versions))
    , m_backend(std::move(parts.backend))
    , m_ui(std::move(parts.ui))
    , m_window_cover(std::move(parts.window_cover))
    , m_window_cover_generation(parts.window_cover_generation)
    , m_screen(parts.screen ? std::move(parts.screen) : unavailable_screen("no display was opened"))
    , m_desktop_input(std::move(parts.desktop_input))
    , m_image_locate_seams(std::move(parts.image_locate_seams))
    , m_clock(*parts.time)
    , m_input_values(std::move(parts.input))
{
}

RpaContext::~RpaContext() = default;

void RpaContext::stop(StopReason reason)
{
    bool stored_first = false;
    {
        auto stored = m_stop_reason.lock();
        if (!*stored) {
            *stored = reason;
            stored_first = true;
        }
    }
    m_stop.stop();
    if (auto const off = m_input_filter_off.get())
        off();

    // Decided by the reason kept rather than by who set the flag: with two racing stops the one that stored its
    // reason need not be the one that set the flag, and the windows must act on the reason the execution reports.
    if (reason == StopReason::User && stored_first && m_ui)
        m_ui->on_stopped_by_user();
}

void RpaContext::set_default_area(std::optional<Box> area, bool log)
{
    m_default_area.set(area);
    if (log) {
        LOG_INFO("larkspire_app_lib::rpa::execution", "Setting default area to {}",
            area ? fmt::format("{}", *area) : std::string("none"));
    }
}

} // namespace larkspire::rpa
