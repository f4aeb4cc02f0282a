// The bundle's drive-bridge.sh, run as its unit runs it, with the keys in this run's own keyring
// and a stand-in rclone that writes down what it was asked to serve, then ends; and its TLS
// material (drive-bridge-access.sh) against real clients, a real `rclone serve webdav` and a
// stranger's server on the port.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/app_config.hpp"
#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kBridge = std::string(NB_BUNDLE_DIR) + "/Resources/scripts/drive-bridge.sh";
const std::string kAccess =
    std::string(NB_BUNDLE_DIR) + "/Resources/scripts/drive-bridge-access.sh";
const std::string kPeer = std::string(NB_TEST_FIXTURES) + "/mount/bridge-tls-peer.py";
const char* const kTlsFiles[] = {"ca.key",     "ca.pem",     "client.key",
                                 "client.pem", "server.key", "server.pem"};

class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        NB_REQUIRE_KEYRING();
        for (const char* item :
             {"r2-access-key", "r2-secret-key", "s3-access-key", "s3-secret-key"}) {
            auto stored =
                ProcessRunner::run("/bin/bash",
                                   {"-c",
                                    "printf STANDINKEY | secret-tool store --label=k service "
                                    "com.radivadivivererireve.nimbrelstorage account \"$0\"",
                                    item},
                                   processEnvironment(), 30s);
            ASSERT_EQ(stored.status, 0) << stored.output;
        }
        std::filesystem::create_directories(home / "bin");
        std::filesystem::create_directories(folder());
        // The endpoint it was given, and the remote it was asked to serve.
        test::writeScript(home / "bin/rclone",
                          "#!/bin/bash\n{ echo \"$RCLONE_CONFIG_NBDRIVE_ENDPOINT\"\n"
                          "  for a; do case $a in nbdrive:*) echo \"$a\" ;; esac; done\n"
                          "} >\"$HOME/served\"\n");
    }

    std::string folder() const { return home / ".config/nimbrel-storage"; }

    std::string state() const { return home / ".nimbrel-storage"; }
    std::string tls() const { return state() + "/bridge-tls"; }

    ProcessResult run(const std::vector<std::string>& arguments = {},
                      const Environment& extra = {}) {
        std::vector<std::string> command{kBridge};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return bash(command, extra);
    }

    // A shell script with the access script sourced; $1... are `arguments`.
    ProcessResult sourced(const std::string& script,
                          const std::vector<std::string>& arguments = {},
                          std::chrono::seconds limit = 120s) {
        std::vector<std::string> command{"-c", ". " + test::shellWord(kAccess) + "\n" + script,
                                         "_"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return bash(command, {}, limit);
    }

    ProcessResult bash(const std::vector<std::string>& arguments, const Environment& extra = {},
                       std::chrono::seconds limit = 120s) {
        Environment environment{{"HOME", home.path()},
                                {"XDG_CONFIG_HOME", home / ".config"},
                                {"NIMBREL_STORAGE_BRIDGE_STATE_DIR", state()},
                                {"PATH", home / "bin:" + std::string(kScriptSearchPath)}};
        for (const auto& [name, value] : extra) environment[name] = value;
        return ProcessRunner::run("/bin/bash", arguments, processEnvironment(environment), limit);
    }

    // Each TLS file's text, by name; a missing one is absent.
    std::map<std::string, std::string> tlsFiles() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(tls()))
            files[entry.path().filename()] = test::readFile(entry.path());
        return files;
    }

    // What openssl says of each certificate against the authority, and of each piece's mode;
    // `first` runs before (it may set the clock).
    std::string checkSet(const std::string& first = {}) {
        return sourced(first + R"sh(
            bridge_tls_files
            cd "$bridge_tls_dir" || exit
            openssl verify -CAfile ca.pem -purpose sslserver server.pem 2>&1
            openssl verify -CAfile ca.pem -purpose sslclient client.pem 2>&1
            stat -c '%n %a' $(ls -A) .)sh")
            .output;
    }

    test::TempDir home;
};

TEST_F(BridgeScript, ServesTheR2AccountOfTheConfigFileOrSaysWhyNot) {
    const std::string builtIn = builtInAppConfig().r2AccountID;
    struct Case {
        std::string config;  // config.json's text; empty: no file
        std::string account;
        std::string says;  // a part of the bridge's output; empty: nothing about config.json
    } const cases[] = {
        {"", builtIn, ""},
        {R"({"r2AccountID": "0123abcd4567"})", "0123abcd4567", ""},
        {R"({"r2AccountID": "0123abcd.evil.example/x"})", builtIn,
         folder() + "/config.json: " + appConfigBadAccountID},
        {R"({"r2AccountID": 123})", builtIn, folder() + "/config.json: " + appConfigBadAccountID},
        {R"({"r2AccountID": "0123abcd4567", "r2Bucket": "x"})", "0123abcd4567",
         folder() + R"(/config.json: unknown key "r2Bucket" left out)"},
        {R"({"r2AccountID": 7)", builtIn, folder() + "/config.json: not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        std::filesystem::remove(folder() + "/config.json");
        std::filesystem::remove(home / "served");
        if (!c.config.empty()) test::writeFile(folder() + "/config.json", c.config);
        auto result = run();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(test::readFile(home / "served"),
                  "https://" + c.account +
                      ".r2.cloudflarestorage.com\nnbdrive:kvb-nimbrel-storage-sites\n")
            << result.output;
        if (c.says.empty())
            EXPECT_EQ(result.output.find("config.json"), std::string::npos) << result.output;
        else
            EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    }
}

// A bucket that refuses the keys stops the bridge before it serves, with one line saying what the
// refusal means (rclone 1.60's own words for it below), and --check says the same and serves
// nothing either.
TEST_F(BridgeScript, ABucketThatRefusesTheKeysStopsTheBridgeWithItsMeaning) {
    test::writeScript(home / "bin/rclone",
                      "#!/bin/bash\n"
                      "if [ \"$1\" = lsf ]; then\n"
                      "  echo '2026/12/17 17:48:32 ERROR : : error listing: SignatureDoesNotMatch: "
                      "The request signature we calculated does not match the signature you "
                      "provided. Check your key and signing method.'\n"
                      "  printf '\\tstatus code: 403, request id: d9Sy, host id: \\n'\n"
                      "  exit 1\nfi\n"
                      "echo \"$@\" >\"$HOME/served\"\n");
    const std::string line =
        "drive bridge: the bucket refused the keys: the request signature does not match; check "
        "the secret key and this computer's clock (bucket kvb-nimbrel-storage-sites at https://";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
        SCOPED_TRACE(arguments.empty() ? "serving" : "--check");
        auto result = run(arguments);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("STANDINKEY"), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(home / "served"));
    }
}

// The bridge reads settings.json as the application wrote it; a file that is not JSON stops it
// with the reason rather than serving some other bucket.
TEST_F(BridgeScript, ReadsTheStoredBucketAndRefusesAnUnreadableSettingsFile) {
    test::writeFile(folder() + "/settings.json",
                    R"({"storageProvider": "s3c", "storageEndpoint": "http:\/\/127.0.0.1:9000",)"
                    R"( "storageBucket": "my\u002dbucket", "cacheSizeGiB": 3})");
    auto result = run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(test::readFile(home / "served"), "http://127.0.0.1:9000\nnbdrive:my-bucket\n")
        << result.output;

    std::filesystem::remove(home / "served");
    test::writeFile(folder() + "/settings.json", R"({"storageBucket": "my-bucket")");
    result = run();
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("can't read " + folder() + "/settings.json"), std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(home / "served"));
}

// The TLS folder as a fresh set leaves it: each certificate good under the authority for its
// end, every piece 0600 in a 0700 folder, and nothing else in it.
const std::string kSoundSet =
    "server.pem: OK\nclient.pem: OK\nca.key 600\nca.pem 600\nclient.key 600\nclient.pem 600\n"
    "server.key 600\nserver.pem 600\n. 700\n";

// The bridge as its unit runs it, with the real rclone serving a folder in place of the bucket
// (on a free port in place of 9007): the owner's client gets its answer over TLS; a client
// without the user's client certificate gets no answer at all. A password left in the
// environment or in the old credential file plays no part any more.
TEST_F(BridgeScript, ServesOnlyTheOwnersClientsOverTls) {
    std::filesystem::create_directories(home / "bucket/docs");
    test::writeScript(home / "bin/rclone",
                      "#!/bin/bash\n[ \"$1\" = serve ] || exit 0\n"
                      "printf '%s\\n' \"$@\" >\"$HOME/served\"\nargs=()\n"
                      "for a; do case $a in nbdrive:*) a=$HOME/bucket ;;\n"
                      "  127.0.0.1:9007) a=127.0.0.1:$NB_TEST_PORT ;; esac; args+=(\"$a\"); done\n"
                      "exec /usr/bin/rclone \"${args[@]}\"\n");
    std::filesystem::create_directories(state());
    test::writeFile(state() + "/bridge-credential", "an old password\n", 0600);
    const std::string port = std::to_string(test::freePort());
    auto result =
        bash({"-c", R"sh(
        bash "$0" >"$HOME/bridge.log" 2>&1 & bridge=$!
        while [ $SECONDS -lt 90 ]; do
            said=$(python3 "$1" client "$2" "$3/ca.pem" "$3/client.pem" "$3/client.key" 2>&1)
            [[ "$said" == status* ]] || ! kill -0 $bridge 2>/dev/null && break
            sleep 0.1
        done
        echo "owner: $said"
        echo "no client certificate: $(python3 "$1" client "$2" "$3/ca.pem" 2>&1)"
        kill $bridge; wait $bridge
        cat "$HOME/bridge.log")sh",
              kBridge, kPeer, port, tls()},
             {{"NB_TEST_PORT", port}, {"RCLONE_USER", "nimbrel"}, {"RCLONE_PASS", "old"}});
    EXPECT_EQ(result.output.rfind("owner: status 207\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\nno client certificate: refused: "), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(" on https://127.0.0.1:9007/\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("PRIVATE"), std::string::npos) << result.output;
    const std::string served = test::readFile(home / "served");
    for (const std::string& flags : std::vector<std::string>{
             "--addr\n127.0.0.1:9007\n", "--cert\n" + tls() + "/server.pem\n",
             "--key\n" + tls() + "/server.key\n", "--client-ca\n" + tls() + "/ca.pem\n"})
        EXPECT_NE(served.find(flags), std::string::npos) << flags << served;
    EXPECT_EQ(served.find("--user"), std::string::npos) << served;
    EXPECT_EQ(served.find("--pass"), std::string::npos) << served;
    EXPECT_FALSE(std::filesystem::exists(state() + "/bridge-credential"));
    EXPECT_EQ(checkSet(), kSoundSet);
}

// Another account's server on the port, with a certificate of its own for 127.0.0.1: the drive's
// clients (Python's, as the scripts use it, and rclone's, as the drive mounts) holding the user's
// authority stop at its certificate and send it nothing; a client that trusts the port would
// have sent its request.
TEST_F(BridgeScript, AClientOfTheUsersAuthorityRefusesAStrangersServerBeforeSendingAnything) {
    ASSERT_EQ(sourced("bridge_tls_ensure || echo \"$bridge_error\"").output, "");
    auto made = bash({"-c",
                      "cd \"$0\" && openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -noenc -keyout stranger.key -out "
                      "stranger.pem -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 2>&1",
                      home.path()});
    ASSERT_EQ(made.status, 0) << made.output;
    auto result = bash({"-c", R"sh(
        python3 "$0" stranger "$HOME/stranger.pem" "$HOME/stranger.key" "$HOME/port" \
            "$HOME/received" & stranger=$!
        for _ in $(seq 600); do [ -s "$HOME/port" ] && break; sleep 0.1; done
        port=$(cat "$HOME/port")
        echo "python: $(python3 "$0" client "$port" "$1/ca.pem" "$1/client.pem" "$1/client.key")"
        /usr/bin/rclone lsf ":webdav,url=\"https://127.0.0.1:$port/\":" --config /dev/null \
            --retries 1 --low-level-retries 1 --ca-cert "$1/ca.pem" --client-cert "$1/client.pem" \
            --client-key "$1/client.key" >/dev/null 2>"$HOME/rclone.err"
        echo "rclone: $? $(grep -o 'x509: certificate signed by unknown authority' "$HOME/rclone.err" | head -n 1)"
        echo "received: $(cat "$HOME/received" 2>/dev/null | wc -c)"
        python3 "$0" client "$port" - "$1/client.pem" "$1/client.key" >/dev/null
        echo "then from a trusting client: $(head -n 1 "$HOME/received")"
        kill $stranger)sh",
                        kPeer, tls()});
    EXPECT_EQ(result.output,
              "python: refused: CERTIFICATE_VERIFY_FAILED\n"
              "rclone: 1 x509: certificate signed by unknown authority\nreceived: 0\n"
              "then from a trusting client: PROPFIND / HTTP/1.1\r\n");
}

// The bridge makes its set once, in a 0700 folder (one it finds open to others is closed), and
// again only the piece that is missing or does not check: a certificate with its key; the
// authority with both certificates, which it signs. Nothing of them is printed.
TEST_F(BridgeScript, MakesItsCertificatesOnceAndAgainOnlyThePieceThatIsGone) {
    std::filesystem::create_directories(tls());
    std::filesystem::permissions(state(), std::filesystem::perms(0755));
    std::filesystem::permissions(tls(), std::filesystem::perms(0755));
    const std::string ensure =
        "bridge_tls_files\n(cd \"$bridge_tls_dir\" 2>/dev/null && eval \"$1\")\n"
        "bridge_tls_ensure || echo \"$bridge_error\"";
    ASSERT_EQ(sourced(ensure, {":"}).output, "");
    EXPECT_EQ(test::fileMode(state()), 0700u);
    EXPECT_EQ(checkSet(), kSoundSet);
    const std::set<std::string> server{"server.key", "server.pem"},
        client{"client.key", "client.pem"}, all{std::begin(kTlsFiles), std::end(kTlsFiles)};
    struct Case {
        std::string damage;  // run in the TLS folder before the next start
        std::set<std::string> remade;
    } const cases[] = {
        {":", {}},
        {"rm server.key", server},
        {"rm client.pem", client},
        {"echo damaged >server.pem", server},
        {"chmod 0644 client.key", client},  // others may have read it
        {"rm ca.pem", all},
        {"rm ca.key", all},
        // What a start killed while it made the set leaves behind.
        {"mkdir .new.Xa9kQ2 && echo partial >.new.Xa9kQ2/ca.key", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        const auto before = tlsFiles();
        EXPECT_EQ(sourced(ensure, {c.damage}).output, "");
        const auto after = tlsFiles();
        for (const char* name : kTlsFiles)
            EXPECT_EQ(before.at(name) != after.at(name), c.remade.count(name) == 1) << name;
        EXPECT_EQ(checkSet(), kSoundSet);
    }
}

// The bridge's certificates under a clock that is wrong or late: libfaketime moves the clock of
// the script and of openssl (C programs; rclone's Go ignores it). A set is good from a day before
// it was made, so a clock set a little back takes it; one not valid yet by a clock set further
// back (an empty clock battery, a restored virtual machine), past its end, or ending within a
// year is made again at the bridge's start, and is good by that clock.
TEST_F(BridgeScript, CertificatesAreMadeAgainWhenTheClockIsBehindOrTheyNearTheirEnd) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!std::filesystem::exists(faketime))
        GTEST_SKIP() << "libfaketime is not installed (apt install faketime)";
    // Sets the clock of the programs the shell runs `offset` (libfaketime's "-2d" and the like)
    // from this computer's; empty: its own. (Only theirs: the test's own sanitized programs that
    // run the shell refuse a preloaded library.)
    auto clock = [&](const std::string& offset) -> std::string {
        if (offset.empty()) return {};
        return "export LD_PRELOAD=" + test::shellWord(faketime) +
               " FAKETIME=" + test::shellWord(offset) + "\n";
    };
    const std::string ensure = "bridge_tls_ensure || echo \"$bridge_error\"";
    struct Case {
        std::string made;     // the clock the set was made under
        std::string started;  // the clock of the next start
        bool remade;
    } const cases[] = {
        // clang-format off
        {"", "", false},
        {"", "-12h", false},     // a clock half a day behind takes a set made now
        {"", "-2d", true},       // two days behind: not valid yet
        {"", "+3651d", true},    // past its end
        {"-3300d", "", true},    // nine years old: in its last year
        {"-2920d", "", false},   // eight years old
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("made at " + c.made + ", started at " + c.started);
        std::filesystem::remove_all(tls());
        ASSERT_EQ(sourced(clock(c.made) + ensure).output, "");
        const auto before = tlsFiles();
        EXPECT_EQ(sourced(clock(c.started) + ensure).output, "");
        const auto after = tlsFiles();
        for (const char* name : kTlsFiles)
            EXPECT_EQ(before.at(name) != after.at(name), c.remade) << name;
        EXPECT_EQ(checkSet(clock(c.started)), kSoundSet);
    }
}

// Two first starts at once (the unit and the application, say) end with one set that works, and
// both use it.
TEST_F(BridgeScript, StartsAtOnceEndWithOneSet) {
    auto result = sourced(R"sh(
        for i in 1 2 3 4 5 6; do
            { bridge_tls_ensure && sha256sum <"$bridge_ca" || echo "$bridge_error"; } >"$HOME/start.$i" 2>&1 &
        done
        wait
        cat "$HOME"/start.* | sort -u | wc -l)sh",
                           {}, 240s);  // six starts, one after another under the lock
    EXPECT_EQ(result.output, "1\n");
    EXPECT_EQ(checkSet(), kSoundSet);
}

// A folder the bridge can't call its own holds no keys of the user's, and a missing openssl is
// named; each stops the bridge before it serves.
TEST_F(BridgeScript, RefusesAFolderNotItsOwnAndNamesAMissingOpenssl) {
    test::writeScript(home / "bin/rclone",
                      "#!/bin/bash\n[ \"$1\" != serve ] || echo \"$@\" >\"$HOME/served\"\n");
    const std::string elsewhere = home / "elsewhere";
    struct Case {
        std::string setup;  // run in the test's home
        bool needsRoot;
        std::string says;
        Environment extra;
    } const cases[] = {
        {"mkdir -p elsewhere .nimbrel-storage && ln -s ../elsewhere .nimbrel-storage/bridge-tls",
         false,
         tls() + " is not your own folder",
         {}},
        {"mkdir .nimbrel-storage && chown 65534 .nimbrel-storage",
         true,
         state() + " is not your own folder",
         {}},
        // Every program of the system but openssl.
        {"mkdir nossl && ln -s /usr/bin/* /usr/sbin/* nossl/ 2>/dev/null; rm nossl/openssl",
         false,
         "openssl is not installed (apt install openssl)",
         {{"PATH", home / "bin:" + home / "nossl"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        if (c.needsRoot && ::geteuid() != 0) continue;
        for (const std::string& path : {state(), elsewhere, home / "nossl", home / "served"})
            std::filesystem::remove_all(path);
        ASSERT_EQ(bash({"-c", "cd \"$HOME\" && " + c.setup}).status, 0);
        auto result = run({}, c.extra);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("drive bridge: " + c.says + "\n"), std::string::npos)
            << result.output;
        EXPECT_FALSE(std::filesystem::exists(home / "served"));
        EXPECT_TRUE(!std::filesystem::exists(elsewhere) || std::filesystem::is_empty(elsewhere));
    }
}

// The application ends its own bridge by killing the bridge's process group: a keyring lookup
// (which may hang on a keyring that does not answer) must be in that group, not in one of its
// own where the kill would miss it.
TEST_F(BridgeScript, AKeyringLookupRunsInTheBridgesProcessGroup) {
    test::writeScript(home / "bin/secret-tool",
                      "#!/bin/bash\nps -o pgid= -p $$ | tr -d ' ' >\"$HOME/lookup.group\"\n"
                      "exec sleep 300\n");
    auto result = bash({"-c", R"sh(
        setsid bash "$0" >/dev/null 2>&1 & bridge=$!
        while [ $SECONDS -lt 60 ] && [ ! -s "$HOME/lookup.group" ]; do sleep 0.1; done
        [ "$(cat "$HOME/lookup.group")" = "$bridge" ] && echo "in the bridge's group"
        { kill -KILL -- -"$(cat "$HOME/lookup.group")" -$bridge; wait $bridge; } 2>/dev/null
        echo ended)sh",
                        kBridge});
    EXPECT_EQ(result.output, "in the bridge's group\nended\n");
}

// Every listening address that takes connections to 127.0.0.1 is seen, so that the account
// behind it can be named; another loopback address is not the bridge's port. As root, the
// listener is made as another account, as the one the message names.
TEST_F(BridgeScript, NamesTheAccountListeningOnEveryAddressThatTakes127001) {
    const bool root = ::geteuid() == 0;
    const std::string owner = root ? "65534" : std::to_string(::getuid());
    const std::string named =
        root ? "port PORT on 127.0.0.1 is held by another user (uid 65534), not by your drive "
               "bridge; nothing was sent to it\n"
             : "ours\n";
    struct Case {
        const char* address;
        bool takes;
    } const cases[] = {
        {"127.0.0.1", true},      {"0.0.0.0", true},    {"::", true},   {"::ffff:127.0.0.1", true},
        {"::ffff:0.0.0.0", true}, {"127.0.0.2", false}, {"::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<std::string> command{kPeer, "listen", c.address, kAccess};
        if (root) command.push_back(owner);
        auto result = ProcessRunner::run("/usr/bin/python3", command, processEnvironment(), 60s);
        EXPECT_EQ(result.output, c.takes ? "uids:" + owner + "\n" + named : "uids:\nours\n");
    }
}

}  // namespace
}  // namespace nimbrel
