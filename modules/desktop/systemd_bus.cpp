// The service-manager part of the desktop module: the user's systemd manager through GIO's
// D-Bus client.

#include <gio/gio.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/desktop/desktop_parts.hpp"
#include "platform/guarded.hpp"

namespace nimbrel::desktop {

namespace {

// Calls the systemd manager over the bus at an address the caller passes, blocking the calling
// thread until there is a reply or the time is up. The public methods go through call(), which
// gets its connection from connection() and turns the result or error into a SystemdReply. One
// connection is cached with its address under a lock and shared between callers. unitJob() adds a
// second stage: it collects job signals in a private main context and waits there until the job it
// queued has ended.
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionRef = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorRef = std::unique_ptr<GError, ErrorFree>;

// A private main context made the thread's default for the scope, so that the callbacks GIO
// delivers for work started here run only when this thread iterates it.
class ScopedContext {
public:
    ScopedContext() : context_(g_main_context_new()) {
        // GIO ties an async operation or signal subscription to the context that is the thread
        // default when it starts, so a ScopedContext must exist before either is begun.
        g_main_context_push_thread_default(context_);
    }
    ~ScopedContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

    // Iterates until `done` holds or `limit` passes; false on the time limit.
    template <class Done>
    bool runUntil(Done&& done, std::chrono::milliseconds limit) {
        bool expired = false;
        // The limit must not be negative: the cast to guint would turn it into a very long wait.
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        // The timer is attached to this context because the loop iterates no other; on the global
        // default context it would never fire here.
        g_source_attach(timer, context_);
        while (!done() && !expired) g_main_context_iteration(context_, TRUE);
        // Removes the timer when the work finished first, before `expired`, which its callback
        // writes to, goes out of scope. After a timeout the source is already gone and this does
        // nothing.
        g_source_destroy(timer);
        g_source_unref(timer);
        // Asked again instead of returning !expired, so work that completes in the same iteration
        // as the timer still counts as done.
        return done();
    }

private:
    GMainContext* context_;
};

// Connects and says hello within `limit`; a bus that accepts but never answers is given up.
ConnectionRef connectTo(const std::string& address, std::chrono::milliseconds limit) {
    ScopedContext context;
    GCancellable* cancellable = g_cancellable_new();
    struct Outcome {
        GDBusConnection* connection = nullptr;
        bool done = false;
    } outcome;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            // The error is dropped: a refused, failed or cancelled connection leaves the pointer
            // null, which is all the callers test.
            out->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            out->done = true;
        },
        &outcome);
    if (!context.runUntil([&] { return outcome.done; }, limit)) {
        // The callback still comes, with a cancellation error; wait for it so `outcome` stays
        // alive until then.
        g_cancellable_cancel(cancellable);
        while (!outcome.done) g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
    }
    g_object_unref(cancellable);
    // Null on failure. A connection that completed just as the limit passed is still returned, so
    // its reference is not lost.
    return ConnectionRef(outcome.connection);
}

// Whether an error means nobody is there to answer: no manager on the bus, or a connection that
// has gone away.
bool isUnreachable(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// Changes `error` in place but leaves freeing it to the caller.
SystemdReply failedReply(GError* error) {
    SystemdReply reply{SystemdReply::Kind::failed, {}, {}, {}};
    // Null for an error raised locally, such as a timeout, so errorName then stays empty.
    if (gchar* name = g_dbus_error_get_remote_error(error)) {
        reply.errorName = name;
        g_free(name);
    }
    // Must follow the name lookup, which may read the name from the prefix removed here:
    // "GDBus.Error:some.Name: No such unit" becomes "No such unit".
    g_dbus_error_strip_remote_error(error);
    reply.message = error->message;
    return reply;
}

class GioSystemdBus final : public SystemdBus {
public:
    SystemdReply unitFileState(const std::string& address, const std::string& unit,
                               std::chrono::milliseconds limit) override {
        return call(address, "GetUnitFileState", g_variant_new("(s)", unit.c_str()),
                    G_VARIANT_TYPE("(s)"), limit);
    }

    SystemdReply reload(const std::string& address, std::chrono::milliseconds limit) override {
        // Reload takes no arguments and answers with an empty tuple, so a successful reply has an
        // empty value.
        return call(address, "Reload", nullptr, nullptr, limit);
    }

    SystemdReply enableUnitFile(const std::string& address, const std::string& unit,
                                std::chrono::milliseconds limit) override {
        // The "^as" format reads a null-terminated array, hence the closing nullptr.
        const gchar* units[] = {unit.c_str(), nullptr};
        // Not only for this boot (runtime false), and no replacing of files we did not make.
        return call(address, "EnableUnitFiles", g_variant_new("(^asbb)", units, FALSE, FALSE),
                    G_VARIANT_TYPE("(ba(sss))"), limit);
    }

    SystemdReply unitJob(const std::string& address, const char* method, const std::string& unit,
                         std::chrono::milliseconds limit) override;

private:
    struct Cached {
        std::string address;
        std::shared_ptr<GDBusConnection> connection;
    };
    // The lock covers only looking up and swapping the pair. A thread still using a replaced
    // connection keeps it alive through its own shared_ptr.
    Guarded<Cached> cached;

    // The connection to the bus at `address`; made (outside the lock) when there is none yet,
    // the address changed, or the last one closed.
    std::shared_ptr<GDBusConnection> connection(const std::string& address,
                                                std::chrono::milliseconds limit, bool fresh) {
        if (!fresh) {
            auto kept = cached.withLock([&](Cached& c) -> std::shared_ptr<GDBusConnection> {
                if (c.connection && c.address == address &&
                    !g_dbus_connection_is_closed(c.connection.get()))
                    return c.connection;
                return nullptr;
            });
            if (kept) return kept;
        }
        // Two threads that both find nothing usable may each connect; the later one's connection
        // stays cached and the other still serves its own caller.
        ConnectionRef made = connectTo(address, limit);
        if (!made) return nullptr;
        std::shared_ptr<GDBusConnection> shared(made.release(), GObjectUnref());
        cached.withLock([&](Cached& c) {
            c.address = address;
            c.connection = shared;
        });
        return shared;
    }

    // One method call of the manager. A kept connection that turns out closed is made afresh
    // once.
    SystemdReply call(const std::string& address, const char* method, GVariant* parameters,
                      const GVariantType* replyType, std::chrono::milliseconds limit) {
        // g_variant_new returns a floating reference, which the first call would consume. Taking
        // ownership here keeps the parameters valid for a second attempt.
        if (parameters) g_variant_ref_sink(parameters);
        VariantRef owned(parameters);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto bus = connection(address, limit, attempt > 0);
            if (!bus) return {};
            GError* raw = nullptr;
            // The limit applies to each connect and each call separately, so a retry can take
            // longer than `limit` in all. A reply of another type than `replyType` comes back as
            // an error.
            VariantRef result(g_dbus_connection_call_sync(
                bus.get(), kManagerName, kManagerPath, kManagerInterface, method, owned.get(),
                replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(limit.count()),
                nullptr, &raw));
            ErrorRef error(raw);
            if (result) {
                SystemdReply reply{SystemdReply::Kind::answered, {}, {}, {}};
                // Only a lone string or object path becomes the value, as with "(s)" or "(o)". The
                // two-part reply of EnableUnitFiles counts as answered with an empty value.
                if (g_variant_n_children(result.get()) == 1) {
                    VariantRef first(g_variant_get_child_value(result.get(), 0));
                    if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) ||
                        g_variant_is_of_type(first.get(), G_VARIANT_TYPE_OBJECT_PATH))
                        reply.value = g_variant_get_string(first.get(), nullptr);
                }
                return reply;
            }
            // Only a closed connection is retried. If the second attempt also finds it closed,
            // isUnreachable() gives the default reply.
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED) && attempt == 0)
                continue;
            if (isUnreachable(error.get())) return {};
            return failedReply(error.get());
        }
        return {};
    }
};

// Queues a job with `method`, which must take a unit and a mode and return a job path, then waits
// for that job's JobRemoved signal. The steps after connecting draw on one deadline through
// left().
SystemdReply GioSystemdBus::unitJob(const std::string& address, const char* method,
                                    const std::string& unit, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        // Never below 1 ms: 20 ms past the deadline would otherwise give -20, which is no valid
        // time limit for a call or the timer.
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    auto bus = connection(address, limit, false);
    if (!bus) return {};

    // Job ends are signalled; listen before starting so that a quick one is not missed.
    ScopedContext context;
    // Holds every job that ends meanwhile, since the path of ours is known only once the method
    // has answered.
    std::vector<std::pair<std::string, std::string>> ended;  // job path, result
    guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), kManagerName, kManagerInterface, "JobRemoved", kManagerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            // g_variant_get needs a matching signature, so a signal of another shape is ignored.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)"))) return;
            const gchar* path = nullptr;
            const gchar* result = nullptr;
            // The "&" formats lend pointers into `parameters`; emplace_back copies the text before
            // the signal is released.
            g_variant_get(parameters, "(u&os&s)", nullptr, &path, nullptr, &result);
            static_cast<decltype(ended)*>(data)->emplace_back(path, result);
        },
        &ended, nullptr);
    // The manager signals job ends only while someone has subscribed.
    call(address, "Subscribe", nullptr, nullptr, left());

    // Signals that arrive during this blocking call wait in the private context and reach `ended`
    // only when runUntil() iterates it.
    SystemdReply reply = call(address, method, g_variant_new("(ss)", unit.c_str(), "replace"),
                              G_VARIANT_TYPE("(o)"), left());
    if (reply.kind == SystemdReply::Kind::answered) {
        const std::string job = reply.value;
        std::string result;
        // Run before each iteration and once more at the end, so it must stay repeatable; it also
        // copies out the result for the check below.
        auto found = [&] {
            for (const auto& [path, value] : ended)
                if (path == job) {
                    result = value;
                    return true;
                }
            return false;
        };
        if (!context.runUntil(found, left())) {
            reply = {
                SystemdReply::Kind::failed,
                {},
                {},
                std::string(method == std::string_view("StartUnit") ? "the start" : "the restart") +
                    " of " + unit + " didn't end"};
        } else if (result != "done") {
            // For example, a job for "a.service" that ends with "timeout" gives "Job for a.service
            // failed (result: timeout)."
            reply = {SystemdReply::Kind::failed,
                     {},
                     {},
                     "Job for " + unit + " failed (result: " + result + ")."};
        }
    }
    // Sent whether or not the job succeeded, to pair with Subscribe; its reply doesn't affect the
    // result.
    call(address, "Unsubscribe", nullptr, nullptr, left());
    // The handler writes to `ended`, so it is removed before that vector goes out of scope.
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    return reply;
}

}  // namespace

// Makes no connection yet; the first method call does.
std::unique_ptr<SystemdBus> makeSystemdBus() {
    return std::make_unique<GioSystemdBus>();
}

}  // namespace nimbrel::desktop
