/*
 * Passes each setting on to the store, either at once on the caller's thread or as a task on a
 * serial queue, depending on whether the constructor made one.
 */
#include "core/settings_writer.hpp"

#include <utility>

namespace nimbrel {

SettingsWriter::SettingsWriter(SettingsStore& store, bool background) : store_(store) {
    if (background) queue_ = std::make_unique<SerialQueue>("nb-settings");
}

SettingsWriter::~SettingsWriter() = default;

void SettingsWriter::setString(std::string_view key, std::string value) {
    if (!queue_) {
        store_.setString(key, value);
        return;
    }
    // The key is copied because the task may run after the text behind the caller's view has gone.
    queue_->async([this, key = std::string(key), value = std::move(value)] {
        store_.setString(key, value);
    });
}

void SettingsWriter::setInt(std::string_view key, std::int64_t value) {
    if (!queue_) {
        store_.setInt(key, value);
        return;
    }
    queue_->async([this, key = std::string(key), value] { store_.setInt(key, value); });
}

void SettingsWriter::flush() {
    if (queue_) queue_->flush();
}

}  // namespace nimbrel
