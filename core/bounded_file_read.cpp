#include "core/bounded_file_read.hpp"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/once_slot.hpp"

namespace nimbrel {

std::optional<RegularFileRead> readRegularFileWithin(const std::string& path,
                                                     Clock::Duration timeout) {
    auto slot = std::make_shared<OnceSlot<RegularFileRead>>();
    try {
        // Detached: a read stuck in the kernel can be neither joined nor interrupted.
        std::thread([slot, path] { slot->set(readRegularFile(path)); }).detach();
    } catch (const std::system_error& error) {
        RegularFileRead failed;
        failed.status = RegularFileRead::Status::failed;
        failed.error = error.code().value() ? error.code().value() : EAGAIN;
        return failed;
    }
    return slot->waitFor(timeout);
}

}  // namespace nimbrel
