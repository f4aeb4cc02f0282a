#include "app/tour/tour_step.hpp"

#include "app/tour/tour_target_finder.hpp"
#include "core/paths.hpp"

namespace nimbrel {

std::vector<TourStep> builtInTourSteps(TourTargetFinder& finder,
                                       const std::string& bridgeHostName) {
    auto lookup = [&finder](void (TourTargetFinder::*fn)(const std::shared_ptr<TourTask>&,
                                                         TargetCompletion)) -> TargetLookup {
        return [&finder, fn](const std::shared_ptr<TourTask>& task, TargetCompletion done) {
            (finder.*fn)(task, std::move(done));
        };
    };
    return {
        {"sparkles",
         "Nimbrel storage. Faster and cheaper than anything out there.",
         "Nimbrel Storage puts your files on your own Cloudflare R2 — encrypted, no egress fees, "
         "pennies per GB — and brings them back to your Mac through Finder, so your disk only "
         "holds what you're working on.",
         {}},
        {"menubar.rectangle", "The menu bar icon",
         "This is home base. Click it any time to see whether the Nimbrel Drive is mounted, open "
         "it, or jump to Settings.",
         lookup(&TourTargetFinder::menuBarIconTarget)},
        {"dock.rectangle", "The Dock icon",
         "Nimbrel Storage also keeps a Dock icon by default. Right-click (or Control-click) it "
         "for the same “Open Nimbrel Drive” shortcut.",
         lookup(&TourTargetFinder::dockIconTarget)},
        {"externaldrive.fill.badge.icloud", "Nimbrel Drive in Finder",
         "Look for “" + bridgeHostName +
             "” under Locations in the Finder sidebar. It's mounted under " + volumesDirectory() +
             " — browse it like any folder.",
         lookup(&TourTargetFinder::finderDriveTarget)},
        {"archivebox",
         "Archiving a project",
         "Move a project you're not actively using into the Nimbrel Drive. It's encrypted and "
         "uploaded to R2, freeing up local disk space.",
         {}},
        {"arrow.uturn.backward",
         "Restoring a project",
         "Need it back? Copy it out of the Nimbrel Drive to your Mac and it's decrypted "
         "automatically, byte-identical to how it left.",
         {}},
        {"person.crop.circle", "Accounts & billing",
         "Settings → Accounts shows your Cloudflare, 1Password, and GitHub connections, live R2 "
         "usage, an estimated cost, and quick links to the Cloudflare dashboard.",
         lookup(&TourTargetFinder::accountsTabTarget)},
        {"eye.slash",
         "Hiding an icon",
         "Don't want both a menu bar and a Dock icon? Settings → General lets you hide either one "
         "— you just can't hide both at once.",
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
    if (c.showsNote) c.note = kTourAccessibilityNote;
    c.showsBack = index >= 1;
    c.nextTitle = index + 1 == total ? "Done" : "Next";
    return c;
}

}  // namespace nimbrel
