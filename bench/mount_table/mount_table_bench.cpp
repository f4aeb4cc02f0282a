// Reads the same 2,000 generated mounts as our mount table (mountinfo form) and through glibc's
// getmntent (/proc/mounts form), alternating, and prints the median time of each.

#include <mntent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mount/mount_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 2000;
constexpr int kRounds = 300;

struct Files {
    std::string dir;
    std::string mountInfo;
    std::string mounts;
};

// A mix like a busy desktop's table: block devices, tmpfs, container overlays, FUSE mounts of
// several users, a few names with escaped spaces.
Files generate() {
    char tmpl[] = "/tmp/nb-bench-mounts-XXXXXX";
    Files files;
    files.dir = ::mkdtemp(tmpl);
    files.mountInfo = files.dir + "/mountinfo";
    files.mounts = files.dir + "/mounts";
    std::ofstream info(files.mountInfo), mounts(files.mounts);
    for (int i = 0; i < kEntries; ++i) {
        std::string n = std::to_string(i);
        std::string device, point, type, options = "rw,nosuid,nodev,relatime", super;
        switch (i % 5) {
            case 0:
                device = "/dev/nvme0n1p" + std::to_string(i % 7 + 1);
                point = "/srv/data/volume-" + n;
                type = "ext4";
                super = "rw,errors=remount-ro";
                break;
            case 1:
                device = "tmpfs";
                point = "/run/user/1000/app-scratch-" + n;
                type = "tmpfs";
                super = "rw,size=819200k,nr_inodes=204800,mode=700,uid=1000,gid=1000";
                break;
            case 2:
                device = "overlay";
                point = "/var/lib/containers/storage/overlay/" + n + "a7c9e1f3b5d7/merged";
                type = "overlay";
                super =
                    "rw,lowerdir=/var/lib/containers/storage/overlay/l/ABCDEF" + n +
                    ",upperdir=/var/lib/containers/storage/overlay/" + n + "/diff,workdir=/w";
                break;
            case 3:
                device = "http://127.0.0.1:" + std::to_string(9000 + i % 100) + "/";
                point = "/Volumes/Drive\\040" + n;
                type = "fuse.rclone";
                super = "rw,user_id=" + std::to_string(1000 + i % 3) + ",group_id=1000";
                break;
            default:
                device = "NimbrelDrive";
                point = "/home/user/mnt/juicefs-" + n;
                type = "fuse.juicefs";
                super = "rw,user_id=1000,group_id=1000,default_permissions,allow_other";
                break;
        }
        info << (100 + i) << ' ' << (99 + i) << " 0:" << (40 + i) << " / " << point << ' '
             << options << " shared:" << (i + 1) << " - " << type << ' ' << device << ' '
             << super << '\n';
        mounts << device << ' ' << point << ' ' << type << ' ' << options << " 0 0\n";
    }
    return files;
}

double medianMs(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    Files files = generate();
    const nimbrel::MountTableSource source{files.mountInfo, 1000};
    std::vector<double> ours, floor, lookups;
    std::size_t sink = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        nimbrel::MountTable table = nimbrel::currentMountTable(source);
        ours.push_back(msSince(start));
        sink += table.size();

        start = Clock::now();
        FILE* file = ::setmntent(files.mounts.c_str(), "r");
        std::size_t count = 0;
        while (const mntent* entry = ::getmntent(file)) {
            count += entry->mnt_fsname[0] != 0;
            sink += entry->mnt_dir[0] + entry->mnt_type[0];
        }
        ::endmntent(file);
        floor.push_back(msSince(start));
        sink += count;

        start = Clock::now();
        for (int i = 0; i < 100; ++i)
            sink += nimbrel::entryForMountPoint("/Volumes/NimbrelDrive", table).has_value();
        lookups.push_back(msSince(start) * 10.0);  // µs per lookup
    }
    std::filesystem::remove_all(files.dir);

    double oursMs = medianMs(ours), floorMs = medianMs(floor);
    std::printf("mount table, %d-entry mountinfo: currentMountTable %.3f ms | getmntent (floor) "
                "%.3f ms | %.2fx the floor (target <= 2x)\n",
                kEntries, oursMs, floorMs, oursMs / floorMs);
    std::printf("entryForMountPoint, a miss over the whole table: %.1f us\n", medianMs(lookups));
    return sink == 0 ? 1 : 0;
}
