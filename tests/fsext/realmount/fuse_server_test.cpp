// The FUSE adapter serving a volume in this process, so the sanitizers watch the adapter and the
// volume while the kernel drives them.

#include "fsext/fuse/fuse_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fsext/fsext_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

// A volume served at a fresh folder under /Volumes until the end of the scope.
class InProcessMount {
public:
    InProcessMount(const ExtensionRuntime& runtime, bool readOnly) {
        char tmpl[] = NB_TEST_VOLUMES "/nbfs-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        mountPoint_ = tmpl;
        volume_ = test::makeVolume(runtime);
        auto root = test::activate(*volume_);
        std::string error;
        server_ = FuseServer::mount(mountPoint_, FuseMountOptions{readOnly}, error);
        EXPECT_TRUE(server_) << error;
        if (server_)
            thread_ = std::thread([this, root] { served_ = server_->serve(volume_, root); });
    }
    ~InProcessMount() {
        if (server_) {
            server_->stop();
            thread_.join();
            server_.reset();
        }
        if (!mountPoint_.empty()) ::rmdir(mountPoint_.c_str());
    }

    bool ready() const { return server_ != nullptr; }
    std::string path(const std::string& name) const { return mountPoint_ + "/" + name; }
    const FuseServer& server() const { return *server_; }

private:
    std::string mountPoint_;
    std::shared_ptr<NimbrelStorageVolume> volume_;
    std::unique_ptr<FuseServer> server_;
    std::thread thread_;
    int served_ = 0;
};

// errno of a call that should fail, or 0 when it did not.
int failure(int result) {
    return result == -1 ? errno : 0;
}

int openFailure(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

std::string readAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
    std::string bytes;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return {"opendir failed"};
    while (auto* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

TEST(FuseServer, AWritableMountStillRefusesEveryChange) {
    NB_REQUIRE_REALMOUNT();
    test::RecordedRuntime recorded;
    InProcessMount mount(recorded.runtime, false);
    ASSERT_TRUE(mount.ready());
    const auto hello = mount.path("hello.txt");
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"create", [&] { return openFailure(mount.path("new.txt"), O_CREAT | O_WRONLY); }, EROFS},
        {"mknod", [&] { return failure(::mknod(mount.path("fifo").c_str(), S_IFIFO | 0644, 0)); },
         EROFS},
        {"mkdir", [&] { return failure(::mkdir(mount.path("folder").c_str(), 0755)); }, EROFS},
        {"unlink", [&] { return failure(::unlink(hello.c_str())); }, EROFS},
        {"rmdir", [&] { return failure(::rmdir(mount.path("docs").c_str())); }, EROFS},
        {"rename", [&] { return failure(::rename(hello.c_str(), mount.path("moved").c_str())); },
         EROFS},
        {"link", [&] { return failure(::link(hello.c_str(), mount.path("linked").c_str())); },
         EROFS},
        {"symlink", [&] { return failure(::symlink("hello.txt", mount.path("sym").c_str())); },
         EROFS},
        {"open for writing", [&] { return openFailure(hello, O_WRONLY); }, EROFS},
        {"open for reading and writing", [&] { return openFailure(hello, O_RDWR); }, EROFS},
        {"open truncating", [&] { return openFailure(hello, O_RDONLY | O_TRUNC); }, EROFS},
        {"truncate", [&] { return failure(::truncate(hello.c_str(), 0)); }, EROFS},
        {"chmod", [&] { return failure(::chmod(hello.c_str(), 0644)); }, EROFS},
        {"chown", [&] { return failure(::chown(hello.c_str(), 1, 1)); }, EROFS},
        {"utimes", [&] { return failure(::utimensat(AT_FDCWD, hello.c_str(), nullptr, 0)); },
         EROFS},
        {"setxattr", [&] { return failure(::setxattr(hello.c_str(), "user.x", "1", 1, 0)); },
         EROFS},
        {"removexattr", [&] { return failure(::removexattr(hello.c_str(), "user.x")); }, EROFS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.error) << c.what << ": " << std::strerror(c.call());
    }
    EXPECT_EQ(listing(mount.path("")), (std::vector<std::string>{".", "..", "hello.txt", "docs"}));
    EXPECT_EQ(readAll(hello), "Nimbrel Storage stub\n");
}

TEST(FuseServer, CountsTheKernelsLookupsPerInode) {
    NB_REQUIRE_REALMOUNT();
    test::RecordedRuntime recorded;
    InProcessMount mount(recorded.runtime, true);
    ASSERT_TRUE(mount.ready());
    struct stat st {};
    ASSERT_EQ(::stat(mount.path("docs/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, 5u);
    const auto& items = *mount.server().items();
    EXPECT_EQ(items.size(), 2u);  // "docs" and "readme.txt"; the root is never counted
    ASSERT_TRUE(items.item(4));
    ASSERT_TRUE(items.item(5));
    EXPECT_EQ(dynamic_cast<NimbrelStorageItem&>(*items.item(5)).nodeID, 5u);
    EXPECT_FALSE(items.item(3));
}

// Eight threads reading and listing for a few seconds: only right bytes and names come back.
TEST(FuseServer, ManyReadersAndListersAtOnce) {
    NB_REQUIRE_REALMOUNT();
    test::RecordedRuntime recorded;
    InProcessMount mount(recorded.runtime, true);
    ASSERT_TRUE(mount.ready());
    const std::vector<std::pair<std::string, std::string>> files = {
        {mount.path("hello.txt"), "Nimbrel Storage stub\n"},
        {mount.path("docs/readme.txt"), "Nimbrel Storage \xe2\x80\x94 docs stub\n"},
    };
    const std::vector<std::string> rootNames = {".", "..", "hello.txt", "docs"};
    std::atomic<int> wrong{0};
    std::atomic<int> rounds{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (std::chrono::steady_clock::now() < until) {
                const auto& [path, bytes] = files[static_cast<std::size_t>(t) % files.size()];
                if (readAll(path) != bytes) ++wrong;
                if (listing(mount.path("")) != rootNames) ++wrong;
                struct stat st {};
                if (::stat(mount.path("docs").c_str(), &st) != 0 || st.st_ino != 4) ++wrong;
                ++rounds;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(rounds, 80);
}

}  // namespace
}  // namespace nimbrel
