#pragma once

// A mount log as the application and the helper agent write it over a long session: coordinator
// and watchdog events, JuiceFS output tails, helper requests, pin jobs over file names in several
// scripts, panel requests, and now and then something secret (options, headers, signed URLs,
// assignments, JSON members, access-key ids, a private key). Deterministic for a given size.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::bench {

inline std::vector<std::string> realisticLogLines(std::size_t totalBytes) {
    static const char* const files[] = {"Projects/Atlas/render-0042.exr",
                                        "Photos/Été 2026/IMG_2041.HEIC",
                                        "Documents/报告/季度总结.pdf",
                                        "Music/Sigur Rós/Ágætis byrjun.flac",
                                        "Archive/Москва/план.docx",
                                        "Clients/Zürich AG/Vertrag.pdf",
                                        "Video/東京/clip_0007.mov",
                                        "Scans/naïve café menu.png",
                                        "src/app/main.cpp",
                                        "Backups/2026-12-01.tar.zst"};
    static const char* const components[] = {"coordinator", "watchdog",    "juicefs-fskit",
                                             "helper",      "pin-manager", "panel IPC"};
    std::mt19937 rng(52);
    auto pick = [&](auto& array) -> decltype(array[0]) {
        return array[std::uniform_int_distribution<std::size_t>(0, std::size(array) - 1)(rng)];
    };
    auto number = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto hex = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "0123456789abcdef"[number(0, 15)];
        return s;
    };
    auto upper = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[number(0, 31)];
        return s;
    };

    std::vector<std::string> lines;
    std::size_t bytes = 0;
    char stamp[32];
    for (long second = 0; bytes < totalBytes; ++second) {
        std::snprintf(stamp, sizeof stamp, "2026-12-%02ldT%02ld:%02ld:%02ldZ ",
                      1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60);
        std::string line = stamp;
        switch (number(0, 19)) {
            case 0:
            case 1:
            case 2:
                line += std::string("pin-manager: warmup ") + pick(files) + " cached " +
                        std::to_string(number(0, 100)) + "% (" + std::to_string(number(1, 900000)) +
                        " of " + std::to_string(number(900000, 2000000)) + " blocks, threads=50)";
                break;
            case 3:
            case 4:
                line += "watchdog: probe /Volumes/NimbrelDrive healthy in " +
                        std::to_string(number(1, 4000)) +
                        " ms (attempt=0, recoveries=" + std::to_string(number(0, 2)) + ")";
                break;
            case 5:
            case 6:
                line += "juicefs-fskit: 2026/12/16 12:00:" + std::to_string(number(10, 59)) +
                        ".123456 juicefs[" + std::to_string(number(1000, 99999)) +
                        "] <INFO>: write " + pick(files) + " (" +
                        std::to_string(number(1, 4 << 20)) + " bytes) to chunk " + hex(16) +
                        " [cached_store.go:" + std::to_string(number(100, 900)) + "]";
                break;
            case 7:
                line += "helper: request " + hex(8) + "-" + hex(4) +
                        " warmup.check path=" + pick(files) + " timeoutSeconds=120 status=0";
                break;
            case 8:
                line += std::string(
                            "coordinator: mount juicefsFSKit at /Volumes/NimbrelDrive --cache-dir "
                            "/Users/me/Library/Caches/nimbrel --cache-size 20480 --buffer-size 300 "
                            "--prefetch 3 --access-key=") +
                        "AKIA" + upper(16) + " --secret-key " + hex(40) + " --no-usage-report";
                break;
            case 9:
                line += "panel IPC: GET /progress 200 (" + std::to_string(number(1, 9)) +
                        " jobs) Authorization: Bearer " + hex(43);
                break;
            case 10:
                line += "juicefs-fskit: GET https://" + hex(12) +
                        ".r2.cloudflarestorage.com/nimbrel/chunks/0/1/" +
                        std::to_string(number(1, 99999)) +
                        "_0_4194304?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA" +
                        upper(16) +
                        "%2F20261216%2Fauto%2Fs3%2Faws4_request&X-Amz-Date=20261216T120000Z&X-Amz-"
                        "Expires=900"
                        "&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
                        hex(64);
                break;
            case 11:
                line += std::string(
                            "helper: environment NB_BUCKET=nimbrel NB_REGION=auto NB_SECRET_KEY=") +
                        hex(40) + " NB_FSKIT_MOUNT=/Volumes/NimbrelDrive";
                break;
            case 12:
                line += std::string(
                            "coordinator: storage settings {\"provider\": \"r2\", \"bucket\": "
                            "\"nimbrel\", "
                            "\"accessKeyId\": \"") +
                        hex(32) + "\", \"secretAccessKey\": \"" + hex(64) +
                        "\", \"region\": \"auto\"}";
                break;
            case 13:
                line +=
                    "juicefs-fskit: sqlite3:///Users/me/.juicefs/nimbrel.db connected; webdav "
                    "http://guest:" +
                    hex(8) + "@127.0.0.1:9007/ reachable";
                break;
            case 14:
                line += std::string("pin-manager: evict ") + pick(files) + " done (" +
                        std::to_string(number(1, 500)) + " MiB freed)";
                break;
            case 15:
                line += std::string(pick(components)) +
                        ": state changed to healthy; Größe 20 GiB, Größenänderung "
                        "übernommen — 缓存目录已就绪";
                break;
            default:
                line += std::string(pick(components)) + ": " + "open " + pick(files) + " took " +
                        std::to_string(number(1, 900)) + " ms";
                break;
        }
        if (second % 20000 == 19999) {
            line += "\n-----BEGIN RSA PRIVATE KEY-----\n";
            for (int i = 0; i < 12; ++i) line += hex(64) + "\n";
            line += "-----END RSA PRIVATE KEY-----";
        }
        line += '\n';
        bytes += line.size();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace nimbrel::bench
