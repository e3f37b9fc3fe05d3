#include "ws/supervisor_task.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/build_settings.h"
#include "logs/log.h"
#include "settings/settings.h"
#include "ws/completion_store.h"
#include "ws/http_fallback.h"
#include "ws/running_executions.h"
#include "ws/supervisor.h"

namespace larkspire::ws {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws::supervisor";

using Strand = asio::strand<asio::io_context::executor_type>;

template <typename... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// An exception out of a task is a fault (errors are values), except the cancellation of an aborted one.
void log_task_end(std::exception_ptr exception, std::string_view task)
{
    if (!exception)
        return;
    try {
        std::rethrow_exception(exception);
    } catch (boost::system::system_error const& error) {
        if (error.code() != asio::error::operation_aborted)
            LOG_ERROR(target, "The {} ended with an exception: {}", task, error.what());
    } catch (std::exception const& error) {
        LOG_ERROR(target, "The {} ended with an exception: {}", task, error.what());
    } catch (...) {
        LOG_ERROR(target, "The {} ended with an exception of unknown type", task);
    }
}

struct RunningWebSocket {
    std::shared_ptr<asio::cancellation_signal> signal; // Emitted on the task's own strand.
    Strand strand;
};

class Loop : public std::enable_shared_from_this<Loop> {
public:
    Loop(SupervisorTaskParts parts, Receiver<SessionCommand> commands, SupervisorStart start,
        settings::SettingsStore* store, std::optional<CompletionStore> completions)
        : m_parts(std::move(parts))
        , m_strand(asio::make_strand(m_parts.runtime.io_context()))
        , m_commands(std::move(commands))
        , m_wake(m_strand)
        , m_store(store)
        , m_completions(std::move(completions))
        , m_order(m_random.next().value_or(1))
        , m_supervisor(SupervisorParts { m_parts.app.state<SessionHandle>().connected, m_parts.sign_in, m_parts.sinks,
                           m_parts.scale_factors, m_random, SystemClock::instance() },
              std::move(start), now())
    {
    }

    Strand const& strand() const { return m_strand; }

    // A parameter, not `this`, keeps the loop alive for as long as the coroutine's frame.
    static asio::awaitable<void> run(std::shared_ptr<Loop> loop)
    {
        loop->listen();
        auto next_tick = SystemClock::instance().steady_now();
        for (;;) {
            if (loop->serve_one(next_tick)) {
                // Lets the strand's other handlers in between items.
                co_await asio::post(loop->m_strand, asio::use_awaitable);
                continue;
            }
            // A push after the checks above posts its wake-up behind this wait on the strand, so none is lost.
            loop->m_wake.expires_at(next_tick);
            boost::system::error_code woken;
            co_await loop->m_wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
    }

private:
    static Instant now()
    {
        auto const& clock = SystemClock::instance();
        return { clock.steady_now(), clock.system_now() };
    }

    void listen()
    {
        auto wake = [weak = weak_from_this(), strand = m_strand] {
            asio::post(strand, [weak] {
                if (auto loop = weak.lock())
                    loop->m_wake.cancel();
            });
        };
        m_commands.set_listener(wake);
        m_events.second.set_listener(wake);
    }

    // Serves one ready source, tried in a random order each time so that none starves the others.
    bool serve_one(SteadyTime& next_tick)
    {
        std::array sources { 0, 1, 2 };
        std::shuffle(sources.begin(), sources.end(), m_order);
        for (int source : sources) {
            if (source == 0 && SystemClock::instance().steady_now() >= next_tick) {
                auto const at = now();
                carry_out(m_supervisor.on_tick(at));
                // A late tick runs once; the next follows a second after it.
                next_tick = at.steady + tick_interval;
                return true;
            }
            if (source == 1) {
                if (auto command = m_commands.try_receive()) {
                    carry_out(m_supervisor.on_command(std::move(*command), now()));
                    return true;
                }
            }
            if (source == 2) {
                if (auto reported = m_events.second.try_receive()) {
                    carry_out(m_supervisor.on_event(std::move(*reported), now()));
                    return true;
                }
            }
        }
        return false;
    }

    void carry_out(Effects effects)
    {
        auto const& app = m_parts.app;
        auto& runtime = m_parts.runtime;
        auto const& events = m_events.first;
        for (auto& effect : effects) {
            std::visit(Overloaded {
                           [&](effect::StartWebSocket const& start) { start_websocket(start.attempt); },
                           [&](effect::AbortWebSocket const& abort) { abort_websocket(abort.attempt); },
                           [&](effect::Write& write) { write.writer.push(std::move(write.text)); },
                           [&](effect::StartPoll& poll) {
                               runtime.spawn(m_parts.transports.poll(events, poll.generation, std::move(poll.ack_ids)));
                           },
                           [&](effect::StartSend& send) {
                               runtime.spawn(m_parts.transports.send(
                                   events, send.generation, std::move(send.messages), std::move(send.ack_ids)));
                           },
                           [&](effect::StartPollTimer const& timer) {
                               runtime.spawn(poll_retry_timer(timer.delay, events, timer.generation));
                           },
                           [&](effect::RefreshToken const& refresh) {
                               if (m_parts.refresh_token)
                                   m_parts.refresh_token(refresh.trace);
                               else
                                   spawn_token_refresh(app, refresh.trace);
                           },
                           [&](effect::LookUpProxy const&) { spawn_proxy_lookup(app); },
                           [&](effect::UpdateMenu const&) { update_menu(app); },
                           [&](effect::AnnounceConnection const&) { announce_connection(app); },
                           [&](effect::SetLastFallback const& setting) {
                               if (m_store != nullptr)
                                   settings::set_bool(*m_store, settings::keys::ws_last_fallback, setting.value);
                           },
                           [&](effect::SaveIdentity const& save) {
                               if (m_store != nullptr)
                                   settings::save_identity(*m_store, save.identity);
                           },
                           [&](effect::SaveUnconfirmed const& save) { save_unconfirmed(save); },
                       },
                effect);
        }
    }

    void save_unconfirmed(effect::SaveUnconfirmed const& save)
    {
        if (!m_completions)
            return;
        // Confirmed, an execution is answered; kept, it is answered at the next start. Either way its record
        // would only report it a second time.
        std::vector<std::string> ids = save.confirmed;
        if (auto saved = m_completions->save(save.messages); saved) {
            for (auto const& message : save.messages) {
                if (auto id = message.data.find("execution_id"); id != message.data.end() && id->is_string())
                    ids.push_back(id->get<std::string>());
            }
        } else {
            LOG_ERROR(target, "{}", saved.error().message);
        }
        if (ids.empty())
            return;
        if (auto forgotten = forget_running_executions(m_completions->file().parent_path(), ids); !forgotten)
            LOG_ERROR(target, "{}", forgotten.error().message);
    }

    void start_websocket(std::uint64_t attempt)
    {
        RunningWebSocket task { std::make_shared<asio::cancellation_signal>(),
            asio::make_strand(m_parts.runtime.io_context()) };
        m_websockets.insert_or_assign(attempt, task);
        auto done = [signal = task.signal, weak = weak_from_this(), strand = m_strand, attempt](
                        std::exception_ptr exception) {
            log_task_end(exception, "WebSocket task");
            asio::post(strand, [weak, attempt] {
                if (auto loop = weak.lock())
                    loop->m_websockets.erase(attempt);
            });
        };
        asio::co_spawn(task.strand, m_parts.transports.websocket(m_events.first, attempt),
            asio::bind_cancellation_slot(task.signal->slot(), std::move(done)));
    }

    void abort_websocket(std::uint64_t attempt)
    {
        auto const found = m_websockets.find(attempt);
        if (found == m_websockets.end())
            return;
        auto task = std::move(found->second);
        m_websockets.erase(found);
        asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
    }

    SupervisorTaskParts m_parts;
    Strand m_strand; // The loop's own; everything below is touched only on it.
    Receiver<SessionCommand> m_commands;
    std::pair<EventSender, Receiver<SupervisorEvent>> m_events = make_channel<SupervisorEvent>();
    asio::steady_timer m_wake;
    settings::SettingsStore* m_store;
    std::optional<CompletionStore> m_completions;
    SecureRandom m_random;
    std::minstd_rand m_order;
    std::map<std::uint64_t, RunningWebSocket> m_websockets; // Running, by attempt.
    Supervisor m_supervisor;
};

} // namespace

void start_supervisor(SupervisorTaskParts parts, Receiver<SessionCommand> commands)
{
    SupervisorStart start { .version = build_settings().version };
    settings::SettingsStore* store = nullptr;
    std::optional<CompletionStore> completions;
    if (auto const path = parts.app.settings_store_path()) {
        store = &settings::open_store(*path);
        start.last_fallback = settings::get_bool(*store, settings::keys::ws_last_fallback).value_or(false);
        if (auto const identity = auth::read_identity(*store))
            start.account = account_of(*identity);
        // Beside the settings, in the application data folder.
        completions.emplace(path->parent_path() / std::string(completion_store_file_name));
        if (auto kept = completions->load()) {
            // One that an earlier version kept too large for the backend would block the link at every start.
            bool replaced = false;
            for (auto& message : *kept) {
                if (message.event == completion_event)
                    replaced = fit_completion(message.data) || replaced;
            }
            if (replaced) {
                if (auto saved = completions->save(*kept); !saved)
                    LOG_ERROR(target, "{}", saved.error().message);
            }
            start.unconfirmed = std::move(*kept);
        } else {
            LOG_ERROR(target, "{}", kept.error().message);
        }
    }
    auto loop = std::make_shared<Loop>(
        std::move(parts), std::move(commands), std::move(start), store, std::move(completions));
    auto const strand = loop->strand();
    asio::co_spawn(strand, Loop::run(std::move(loop)),
        [](std::exception_ptr exception) { log_task_end(exception, "connection supervisor"); });
}

} // namespace larkspire::ws
