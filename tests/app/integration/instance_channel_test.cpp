#include "app/instance_channel.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/peer_policy.hpp"
#include "tests/app/app_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Both ends are this test program: the policy expects our own executable.
PeerPolicy ourPolicy() {
    return PeerPolicy(::getuid(), ownExecutable().value());
}

struct ChannelFixture {
    ChannelFixture() {
        UnixListener listener;
        auto bound = UnixListener::bind(socketPath, listener);
        EXPECT_TRUE(bound.ok()) << bound.description();
        server.emplace(executor, std::move(listener), ourPolicy(),
                       [this](const AppRequest& request, InstanceServer::Reply reply) {
                           requests.push_back(request);
                           if (request.kind == AppRequest::Kind::pin && request.paths.empty()) {
                               reply("No files were provided.");
                           } else {
                               reply(std::nullopt);
                           }
                       });
    }

    // Forwards on a thread while the test drains the main queue.
    ForwardResult forward(const AppRequest& request, const PeerPolicy& policy = ourPolicy()) {
        std::optional<ForwardResult> result;
        std::thread client(
            [&] { result = forwardToRunningInstance(socketPath, request, policy, 10s); });
        executor.runUntil([&] { return result.has_value(); }, 15s);
        client.join();
        return *result;
    }

    test::TempDir dir;
    std::string socketPath = dir / "app.sock";
    ManualClock clock;
    ManualExecutor executor{clock};
    std::vector<AppRequest> requests;
    std::optional<InstanceServer> server;
};

TEST(InstanceChannel, RequestsReachTheInstanceAndErrorsComeBack) {
    ChannelFixture f;
    auto answered = ForwardResult::Outcome::answered;

    auto reopen = f.forward({AppRequest::Kind::launch, {}});
    EXPECT_EQ(reopen.outcome, answered);
    EXPECT_FALSE(reopen.error);

    AppRequest pin{AppRequest::Kind::pin, {"/Volumes/NimbrelDrive/a b", "file:///x"}};
    auto pinned = f.forward(pin);
    EXPECT_EQ(pinned.outcome, answered);
    EXPECT_FALSE(pinned.error);

    auto empty = f.forward({AppRequest::Kind::pin, {}});
    EXPECT_EQ(empty.outcome, answered);
    EXPECT_EQ(empty.error, "No files were provided.");

    ASSERT_EQ(f.requests.size(), 3u);
    EXPECT_EQ(f.requests[1], pin);
    EXPECT_EQ(test::fileMode(f.socketPath) & 0777, 0600u);
}

// Quit answers and then ends the instance, which stops the listener while the answer is still
// to be written: the start that asked still gets its answer, every time.
TEST(InstanceChannel, QuitIsAnsweredThoughItStopsTheListener) {
    ChannelFixture f;
    // On one processor the main queue's wake-up usually runs before the listener's thread gets
    // back to its wait, which is the order a loaded machine produces now and then.
    cpu_set_t saved, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    struct Restore {
        cpu_set_t& set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore{saved};
    for (int round = 0; round < 100; ++round) {
        std::string path = f.dir / ("quit" + std::to_string(round) + ".sock");
        UnixListener listener;
        ASSERT_TRUE(UnixListener::bind(path, listener).ok());
        std::optional<InstanceServer> server;
        server.emplace(f.executor, std::move(listener), ourPolicy(),
                       [&](const AppRequest&, InstanceServer::Reply reply) {
                           reply(std::nullopt);
                           server.reset();
                       });
        std::optional<ForwardResult> result;
        std::thread client([&] {
            result = forwardToRunningInstance(path, {AppRequest::Kind::quit, {}}, ourPolicy(), 10s);
        });
        f.executor.runUntil([&] { return result.has_value(); }, 15s);
        client.join();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->outcome, ForwardResult::Outcome::answered) << "round " << round;
        ASSERT_FALSE(result->error) << "round " << round << ": " << *result->error;
    }
}

// The threads of this process, by id.
std::set<std::string> ourThreads() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename());
    return ids;
}

// How often a thread has gone to sleep (voluntary_ctxt_switches), read again and again through
// one descriptor opened beforehand, since it is read while the descriptor table is full.
class ThreadSleeps {
public:
    explicit ThreadSleeps(const std::string& tid)
        : fd_(::open(("/proc/self/task/" + tid + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ThreadSleeps() {
        if (fd_ >= 0) ::close(fd_);
    }
    ThreadSleeps(const ThreadSleeps&) = delete;
    ThreadSleeps& operator=(const ThreadSleeps&) = delete;
    long count() const {
        char text[4096];
        ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0) return -1;
        text[n] = 0;
        const char* field = std::strstr(text, "\nvoluntary_ctxt_switches:");
        return field ? std::strtol(field + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10)
                     : -1;
    }

private:
    int fd_;
};

// Out of descriptors, the instance can't take connections: it pauses and tries again, with one
// log line for the whole shortage, and serves the next start once descriptors are free.
TEST(InstanceChannel, ADescriptorShortagePausesAcceptingWithOneLogLine) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitized build's vptr check needs a pipe to probe memory and reports valid objects
    // as invalid while the table is full (here a shared_ptr's control block); the plain build
    // runs this.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    // The log's file is open before the table fills, as in a running application.
    MountLog::write("test: before the shortage");
    MountLog::flush();
    const auto mark = test::mountLogLines().size();
    // The instance's accepting thread is the one thread the fixture adds.
    const auto before = ourThreads();
    ChannelFixture f;
    std::vector<std::string> added;
    for (const auto& id : ourThreads())
        if (!before.contains(id)) added.push_back(id);
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    const ThreadSleeps sleeps(added[0]);
    ASSERT_GE(sleeps.count(), 0);

    // A start's socket exists before the table fills; connecting needs no new descriptor.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(f.socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, f.socketPath.c_str(), f.socketPath.size() + 1);
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // The instance wakes for it and can't take it. Each failed accept is followed by a pause, a
    // sleep of its thread: several of them have passed once the count has grown by a few more
    // than the wake-up itself, however slowly the machine runs.
    const long asleep = sleeps.count();
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    constexpr long retries = 5;
    const bool retried = test::waitUntil([&] { return sleeps.count() >= asleep + retries + 1; },
                                         std::chrono::seconds(60));
    const long slept = sleeps.count() - asleep;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ::close(waiting);
    ASSERT_TRUE(retried) << "the accepting thread slept " << slept << " time(s)";

    auto reopen = f.forward({AppRequest::Kind::launch, {}});
    EXPECT_EQ(reopen.outcome, ForwardResult::Outcome::answered);
    EXPECT_EQ(f.requests.size(), 1u);
    MountLog::flush();
    std::vector<std::string> about;
    for (const auto& message : test::mountLogMessagesSince(mark))
        if (message.starts_with("app: instance socket")) about.push_back(message);
    ASSERT_EQ(about.size(), 1u) << ::testing::PrintToString(about);
    EXPECT_TRUE(about[0].starts_with("app: instance socket accepting paused: ")) << about[0];
    EXPECT_NE(about[0].find(std::strerror(EMFILE)), std::string::npos) << about[0];
}

TEST(InstanceChannel, NoListenerMeansNoInstance) {
    test::TempDir dir;
    auto result = forwardToRunningInstance(dir / "app.sock", {}, ourPolicy(), 2s);
    EXPECT_EQ(result.outcome, ForwardResult::Outcome::noInstance);
}

TEST(InstanceChannel, BothEndsRefuseAnotherProgram) {
    ChannelFixture f;
    // The client expects another program behind the socket: it hands nothing over.
    auto result = f.forward({AppRequest::Kind::launch, {}}, PeerPolicy(::getuid(), "/bin/true"));
    EXPECT_EQ(result.outcome, ForwardResult::Outcome::failed);

    // A server that expects another program answers nothing.
    test::TempDir dir;
    UnixListener listener;
    ASSERT_TRUE(UnixListener::bind(dir / "app.sock", listener).ok());
    std::vector<AppRequest> seen;
    InstanceServer strict(f.executor, std::move(listener), PeerPolicy(::getuid(), "/bin/true"),
                          [&](const AppRequest& r, InstanceServer::Reply reply) {
                              seen.push_back(r);
                              reply(std::nullopt);
                          });
    auto refused = forwardToRunningInstance(dir / "app.sock", {}, ourPolicy(), 5s);
    f.executor.runUntilIdle();
    EXPECT_EQ(refused.outcome, ForwardResult::Outcome::failed);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(f.requests.size(), 0u);
}

// Every start of the user must meet the same lock, whatever its environment says.
TEST(InstanceChannel, TheFolderFollowsFromTheUserAloneNotFromTheEnvironment) {
    test::ScopedEnv unmoved("NIMBREL_STORAGE_INSTANCE_DIR", std::nullopt);
    const std::string expected = stateDirectory();
    const std::optional<std::string> values[] = {std::nullopt, "", "/run/user/1000", "/tmp/a",
                                                 "/var/tmp/b"};
    for (const auto& runtime : values) {
        for (const auto& tmp : values) {
            test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime);
            test::ScopedEnv tmpEnv("TMPDIR", tmp);
            EXPECT_EQ(instanceFolder(), expected)
                << "XDG_RUNTIME_DIR=" << runtime.value_or("(unset)")
                << " TMPDIR=" << tmp.value_or("(unset)");
        }
    }
    test::ScopedEnv moved("NIMBREL_STORAGE_INSTANCE_DIR", "/tmp/instance");
    EXPECT_EQ(instanceFolder(), "/tmp/instance");
}

TEST(InstanceChannel, OnlyAPrivateFolderOfOursHoldsTheLock) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::optional<std::string> refusal;  // after the folder's path
    };
    test::TempDir dir;
    const Case cases[] = {
        {"missing", [](const std::string&) {}, std::nullopt},
        {"ours, readable by others", [](const std::string& p) { ::mkdir(p.c_str(), 0755); },
         std::nullopt},
        {"ours, writable by others",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0703);
         },
         " is writable by group or others"},
        {"a link to a folder of ours",
         [&](const std::string& p) {
             ::mkdir((dir / "real").c_str(), 0700);
             ::symlink((dir / "real").c_str(), p.c_str());
         },
         " is a symbolic link, not a folder"},
        {"a file", [](const std::string& p) { test::writeFile(p, "x"); }, " is not a folder"},
        {"another user's",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             if (::chown(p.c_str(), 65534, 65534) != 0) ::rmdir(p.c_str());
         },
         " belongs to another user"},
        {"inside a missing folder", [](const std::string&) {}, ": No such file or directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = dir / ("f" + std::to_string(++n));
        if (std::string(c.name) == "inside a missing folder") folder = dir / "missing/f";
        c.make(folder);
        if (std::string(c.name) == "another user's" && !std::filesystem::exists(folder)) continue;
        auto why = preparePrivateFolder(folder);
        EXPECT_EQ(why, c.refusal ? std::optional<std::string>(folder + *c.refusal) : std::nullopt);
        if (!c.refusal) {
            EXPECT_EQ(test::fileMode(folder), 0700u);
        }
    }
}

// decideInstance on a thread while the test drains the main queue for an instance's server.
InstanceDecision decideWhileServing(ManualExecutor& executor, const AppRequest& request,
                                    const InstanceDecisionOptions& options) {
    std::optional<InstanceDecision> decision;
    std::thread start([&] { decision.emplace(decideInstance(request, ourPolicy(), options)); });
    executor.runUntil([&] { return decision.has_value(); }, 20s);
    start.join();
    return std::move(*decision);
}

TEST(InstanceChannel, TheLockDecidesTheInstanceAndLaterStartsHandOver) {
    test::TempDir dir;
    ManualClock clock;
    ManualExecutor executor{clock};
    InstanceDecisionOptions options;
    // An unusable folder (a file stands there) is no place for the lock: the start says why.
    test::writeFile(dir / "file", "not a folder");
    options.folder = dir / "file";
    auto unusable = decideInstance({}, ourPolicy(), options);
    EXPECT_EQ(unusable.kind, InstanceDecision::Kind::failed);
    EXPECT_EQ(unusable.error, "can't keep the instance lock in " + dir / "file" + " is not a folder");

    options.folder = dir / "private";
    options.handOverWait = 500ms;
    options.replyWait = 5s;

    auto first = decideInstance({}, ourPolicy(), options);
    ASSERT_EQ(first.kind, InstanceDecision::Kind::becomeInstance) << first.error.value_or("");
    EXPECT_EQ(first.folder, dir / "private");
    EXPECT_EQ(test::fileMode(dir / "private/app.lock"), 0600u);
    ASSERT_TRUE(first.listener);

    // The lock is held but nothing listens yet: a later start waits briefly, then says why.
    first.listener.reset();
    auto start = std::chrono::steady_clock::now();
    auto early = decideInstance({}, ourPolicy(), options);
    EXPECT_EQ(early.kind, InstanceDecision::Kind::failed);
    EXPECT_GE(test::secondsSince(start), 0.5);
    EXPECT_EQ(early.error, "the running instance holds " + dir / "private/app.lock" +
                               " but doesn't answer on " + dir / "private/app.sock");
    EXPECT_FALSE(early.lock.isHeld());

    UnixListener listening;
    ASSERT_TRUE(UnixListener::bind(dir / "private/app.sock", listening).ok());
    std::vector<AppRequest> handled;
    std::optional<InstanceServer> server;
    server.emplace(executor, std::move(listening), ourPolicy(),
                   [&](const AppRequest& r, InstanceServer::Reply reply) {
                       handled.push_back(r);
                       reply(r.kind == AppRequest::Kind::pin ? std::optional<std::string>("no")
                                                             : std::nullopt);
                   });
    auto reopen = decideWhileServing(executor, {}, options);
    EXPECT_EQ(reopen.kind, InstanceDecision::Kind::handedOver);
    EXPECT_EQ(reopen.error, std::nullopt);
    auto pin = decideWhileServing(executor, {AppRequest::Kind::pin, {"/a"}}, options);
    EXPECT_EQ(pin.kind, InstanceDecision::Kind::handedOver);
    EXPECT_EQ(pin.error, "no");
    EXPECT_EQ(handled.size(), 2u);

    // A start that may not become the instance says why and leaves the lock free.
    server.reset();
    first = InstanceDecision();
    auto blockedOptions = options;
    blockedOptions.instanceBlocker = [] { return std::optional<std::string>("no display"); };
    auto blocked = decideInstance({}, ourPolicy(), blockedOptions);
    EXPECT_EQ(blocked.kind, InstanceDecision::Kind::failed);
    EXPECT_EQ(blocked.error, "no display");

    // Once the instance has ended, the next start becomes the instance (the old socket file is
    // replaced at once).
    auto next = decideInstance({}, ourPolicy(), options);
    EXPECT_EQ(next.kind, InstanceDecision::Kind::becomeInstance);
    EXPECT_TRUE(next.listener);
}

// The folder lies in the user's home, whose path may be longer than a socket's address holds (107
// bytes): later starts reach the instance all the same.
TEST(InstanceChannel, LaterStartsReachTheInstanceWhateverTheFolderLength) {
    test::TempDir dir;
    const std::string deep = dir / (std::string(60, 'h') + "/" + std::string(60, 'o'));
    std::filesystem::create_directories(deep);
    const struct {
        const char* name;
        std::string folder;
    } cases[] = {
        {"a short folder", dir / "private"},
        {"a folder longer than a socket address", deep + "/.nimbrel-storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualExecutor executor{clock};
        InstanceDecisionOptions options;
        options.folder = c.folder;
        options.handOverWait = 5s;
        options.replyWait = 10s;

        auto first = decideInstance({}, ourPolicy(), options);
        ASSERT_EQ(first.kind, InstanceDecision::Kind::becomeInstance) << first.error.value_or("");
        ASSERT_TRUE(first.listener);
        EXPECT_EQ(test::fileMode(c.folder + "/app.sock") & 0777, 0600u);
        std::vector<AppRequest> handled;
        std::optional<InstanceServer> server;
        server.emplace(executor, std::move(*first.listener), ourPolicy(),
                       [&](const AppRequest& r, InstanceServer::Reply reply) {
                           handled.push_back(r);
                           reply(std::optional<std::string>("seen"));
                       });
        auto pin = decideWhileServing(executor, {AppRequest::Kind::pin, {"/a"}}, options);
        EXPECT_EQ(pin.kind, InstanceDecision::Kind::handedOver) << pin.error.value_or("");
        EXPECT_EQ(pin.error, "seen");
        EXPECT_EQ(handled.size(), 1u);

        // The instance that ends takes its socket file with it.
        server.reset();
        first = InstanceDecision();
        EXPECT_FALSE(std::filesystem::exists(c.folder + "/app.sock"));
    }
}

TEST(InstanceChannel, ConcurrentStartsElectExactlyOneInstance) {
    test::TempDir dir;
    InstanceDecisionOptions options;
    options.folder = dir / "private";
    options.handOverWait = 300ms;
    // Nobody serves the winner's socket here: the others give up quickly.
    options.replyWait = 300ms;
    constexpr int starts = 8;
    std::vector<std::optional<InstanceDecision>> decisions(starts);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < starts; ++i)
            threads.emplace_back(
                [&, i] { decisions[i].emplace(decideInstance({}, ourPolicy(), options)); });
        for (auto& t : threads) t.join();
    }
    int instances = 0;
    for (const auto& d : decisions) instances += d->kind == InstanceDecision::Kind::becomeInstance;
    EXPECT_EQ(instances, 1);
}

TEST(InstanceChannel, AGraphicalSessionNeedsADisplayUnlessQtIsToldOtherwise) {
    struct Case {
        const char* qpa;
        const char* display;
        const char* wayland;
        bool has;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        {nullptr, ":0", nullptr, true},
        {nullptr, nullptr, "wayland-0", true},
        {"offscreen", nullptr, nullptr, true},
        {"vnc:size=800x600", nullptr, nullptr, true},
        {"xcb", nullptr, nullptr, false},
        {"wayland;xcb", nullptr, nullptr, false},
        {"wayland-egl", nullptr, nullptr, false},
        {"xcb;offscreen", nullptr, nullptr, true},
        {"xcb", ":1", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QT_QPA_PLATFORM=") + (c.qpa ? c.qpa : "(unset)") +
                     " DISPLAY=" + (c.display ? c.display : "(unset)") +
                     " WAYLAND_DISPLAY=" + (c.wayland ? c.wayland : "(unset)"));
        EXPECT_EQ(hasGraphicalSession(c.qpa, c.display, c.wayland), c.has);
    }
}

}  // namespace
}  // namespace nimbrel
