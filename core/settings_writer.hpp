#pragma once

// Writes settings that change with every keystroke or slider step without making the main queue
// wait for the file: the writes go, in order, to one background queue. Reads of the store see a
// value once its write has run.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings_store.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

class SettingsWriter {
public:
    // `background` false: every write runs at once on the caller's thread (tests).
    explicit SettingsWriter(SettingsStore& store, bool background = true);
    // Runs the writes still queued.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    SettingsStore& store() const { return store_; }
    void setString(std::string_view key, std::string value);
    void setInt(std::string_view key, std::int64_t value);
    // Waits until every write asked before has run.
    void flush();

private:
    SettingsStore& store_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace nimbrel
