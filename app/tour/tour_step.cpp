/*
 * Builds the texts and lookups of the tour's cards and turns one step into what its card shows.
 * The drive's facts are worked into the strings when the list is built, so changed facts need a
 * new list. The lookups run later and refer to the finder passed in, which must outlive every copy
 * of the steps. tourCardContent then adds what depends on the moment: the position in the tour and
 * whether a target was found.
 */
#include "app/tour/tour_step.hpp"

#include "app/brand_header.hpp"
#include "app/drive_facts.hpp"
#include "app/tour/tour_target_finder.hpp"

namespace nimbrel {

std::vector<TourStep> builtInTourSteps(TourTargetFinder& finder, const DriveFacts& facts) {
    // Wraps a finder method as a TargetLookup. The returned closure refers to the caller's finder
    // and holds its own copy of the method pointer, so it stays usable after this function has
    // returned.
    auto lookup = [&finder](void (TourTargetFinder::*fn)(const std::shared_ptr<TourTask>&,
                                                         TargetCompletion)) -> TargetLookup {
        return [&finder, fn](const std::shared_ptr<TourTask>& task, TargetCompletion done) {
            (finder.*fn)(task, std::move(done));
        };
    };
    const StorageClaims claims = storageClaims(facts.backend, facts.provider);
    const std::string provider = providerInSentence(facts.provider);
    // Left without a full stop because the archiving card continues it with ", freeing up local
    // disk space."
    std::string archived = "It's uploaded to " + provider;
    // Encryption by the drive wins when both claims hold: it replaces the whole sentence, while
    // encryption by the provider only adds " and encrypted there". With neither claim the text
    // promises an upload and nothing more.
    if (claims.encryptedByDrive) {
        archived = "It's encrypted and uploaded to " + provider;
    } else if (claims.encryptedByProvider) {
        archived += " and encrypted there";
    }
    // The order here is the order of the tour. The welcome card must stay first, as
    // tourCardContent gives index 0 neither a note nor Back. Each entry lists icon, title, body,
    // lookup and whereToLook; an empty lookup means the card points at nothing.
    return {
        {"sparkles",
         "Nimbrel storage. Faster and cheaper than anything out there.",
         missionText(facts.provider, facts.backend),
         {},
         {}},
        {"menubar.rectangle", "The tray icon",
         "This is home base. Click it any time to see whether the Nimbrel Drive is mounted, open "
         "it, or jump to Settings.",
         lookup(&TourTargetFinder::menuBarIconTarget),
         "(Look for the Nimbrel Storage icon in the system tray of your desktop's panel; some "
         "desktops keep tray icons behind an arrow or in an extension.)"},
        // The launcher's actions live in menus of the desktop that no program can point at.
        {"dock.rectangle",
         "The launcher",
         "Right-click Nimbrel Storage in your applications menu or taskbar for the same “Open "
         "Nimbrel Drive” shortcut, “Restart Tour…” and “Quit Nimbrel Storage”. Starting it "
         "again opens Settings.",
         {},
         {}},
        {"externaldrive.fill.badge.icloud", "Nimbrel Drive in your file manager",
         "“Open Nimbrel Drive” shows the drive in your file manager. It's mounted at " +
             facts.drivePath + " — browse it like any folder.",
         lookup(&TourTargetFinder::finderDriveTarget),
         facts.drivePath.empty()
             ? "(Click the tray icon and choose “Open Nimbrel Drive”.)"
             : "(Click the tray icon and choose “Open Nimbrel Drive”, or open " + facts.drivePath +
                   " in your file manager.)"},
        {"archivebox",
         "Archiving a project",
         "Move a project you're not actively using into the Nimbrel Drive. " + archived +
             ", freeing up local disk space.",
         {},
         {}},
        {"arrow.uturn.backward",
         "Restoring a project",
         std::string("Need it back? Copy it out of the Nimbrel Drive to a local folder") +
             (claims.encryptedByDrive ? " and it's decrypted automatically" : "") +
             ", byte-identical to how it left.",
         {},
         {}},
        {"person.crop.circle", "Accounts & billing",
         "Settings → Accounts shows your Cloudflare, 1Password, and GitHub connections, live R2 "
         "usage, an estimated cost, and quick links to the Cloudflare dashboard.",
         lookup(&TourTargetFinder::accountsTabTarget),
         "(Open Settings from the tray icon, or start Nimbrel Storage again, and choose the "
         "Accounts tab.)"},
        {"eye.slash",
         "Hiding the tray icon",
         "Don't want a tray icon? Settings → General lets you hide it. Nimbrel Storage keeps "
         "running: start it again from your applications menu to get back to Settings, where you "
         "can also quit it.",
         {},
         {}},
    };
}

TourCardContent tourCardContent(const TourStep& step, int index, int total, bool isPointing) {
    TourCardContent c;
    c.icon = step.icon;
    c.title = step.title;
    c.body = step.body;
    c.index = index;
    c.total = total;
    c.showsNote = !isPointing && index >= 1;
    // The step's own hint goes before the general note; without showsNote the note stays empty.
    if (c.showsNote) c.note = step.whereToLook.empty() ? kTourAccessibilityNote : step.whereToLook;
    c.showsBack = index >= 1;
    // The index counts from 0, so of 8 steps the one at index 7 gets "Done".
    c.nextTitle = index + 1 == total ? "Done" : "Next";
    return c;
}

}  // namespace nimbrel
