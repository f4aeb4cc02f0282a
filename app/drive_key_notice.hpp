#pragma once

// Tells the user, once for each key made, that the JuiceFS drive's first format made the key its data is encrypted
// with, and that the key lives only on this computer: without a copy of the key file and its
// passphrase the bucket's data can't be read again. Asked after every end of a mount.

#include <functional>
#include <optional>
#include <string>

#include "core/observable.hpp"

namespace nimbrel {

class DriveKeyNotice {
public:
    static constexpr const char* title = "Back up Nimbrel Drive's key";

    // `takeCreatedKeyFile`: the key file a mount made since it was last asked, if any;
    // `tell(title, text)` shows the message (a dialog the user closes).
    using TakeCreatedKeyFile = std::function<std::optional<std::string>()>;
    using Tell = std::function<void(const std::string& title, const std::string& text)>;

    // `mountEnded` delivers at every end of a mount or unmount (the coordinator's last error).
    DriveKeyNotice(const Observable<std::optional<std::string>>& mountEnded,
                   TakeCreatedKeyFile takeCreatedKeyFile, Tell tell);

    static std::string textFor(const std::string& keyFile);

private:
    void check();

    TakeCreatedKeyFile take_;
    Tell tell_;
    Subscription subscription_;
};

}  // namespace nimbrel
