// The General and Accounts tabs on Qt's offscreen platform: texts by object name, the rules the
// widgets forward to, the slider's rounding and the copy button.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/qt/accounts_view.hpp"
#include "app/qt/cache_settings_section.hpp"
#include "app/qt/general_settings_view.hpp"
#include "app/qt/mount_settings_section.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/qt/settings_widgets.hpp"
#include "tests/app/settings_fixture.hpp"
#include "tests/app/ui/ui_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::child;
using test::processUntil;

// A left click in the middle of `widget`.
void click(QWidget* widget) {
    QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

QString textOf(QWidget* parent, const char* name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QString();
}

// The tabs over stand-ins: a coordinator with recording mounters, a keychain in memory, fixed
// volume facts and accounts that answer at once.
struct TabsFixture {
    TabsFixture() {
        MountCoordinatorPorts ports;
        ports.webDAV = webDAV;
        ports.juiceFS = juiceFS;
        ports.updateJuiceFSEnvironment = [](const std::function<void(Environment&)>&) {};
        ports.availabilitySnapshot = [](std::stop_token) { return test::usableHost(); };
        ports.persistBackend = [this](MountBackend b) {
            std::lock_guard lock(*mutex);
            journal->push_back("persist " + std::string(rawValue(b)));
        };
        coordinator = std::make_unique<MountCoordinator>(executor, std::move(ports),
                                                         MountBackend::webdavBridge);
        CacheSettingsPorts cache;
        cache.juiceFSEnvironment = [] { return Environment{}; };
        cache.probeVolume = [](const std::string&) {
            return std::optional<CacheVolumeInfo>(CacheVolumeInfo{
                "share", "exfat", false, std::int64_t{100} << 30, std::int64_t{1} << 40});
        };
        cache.homeDirectory = dir.path();
        StorageSettingsPorts storage;
        storage.itemExists = [](const std::string&) { return false; };
        storage.readString = [](const std::string&) { return std::optional<std::string>(); };
        storage.writeString = [](const std::string&, const std::string&) { return true; };
        AccountsPorts accounts;
        accounts.itemExists = [](const std::string&, const std::string&) { return true; };
        accounts.readString = [](const std::string&, const std::string& account) {
            return std::optional<std::string>(account);
        };
        accounts.usage = [](const std::string&, const std::string&, std::stop_token) {
            return BucketUsage{std::int64_t{1} << 40, 51000, false, 50};
        };
        accounts.operationCounts = [](const std::string&, std::stop_token) {
            return CloudflareAnalyticsClient::OperationCounts{1'200'000, 9'000'000};
        };
        accounts.checkGitHubCLI = [](std::stop_token) {
            return ConnectionState::disconnected("gh CLI not found");
        };
        GeneralSettingsPorts general;
        general.setActivationPolicy = [this](ActivationPolicy p) { policies.push_back(p); };
        tabs = std::make_unique<SettingsTabs>(
            SettingsTabsServices{executor, settings, *coordinator, general}, cache, storage,
            accounts, [](std::stop_token) { return test::usableHost(); });
        generalPage.setLayout(new QVBoxLayout);
        accountsPage.setLayout(new QVBoxLayout);
        tabs->install(&generalPage, &accountsPage);
        generalPage.resize(520, 900);
    }
    ~TabsFixture() {
        generalPage.hide();
        accountsPage.hide();
        waitForWorkers(10s);
        QCoreApplication::processEvents();
    }

    QtMainExecutor executor{qApp};
    test::TempDir dir;
    SettingsStore settings{dir / "settings.json"};
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> journal =
        std::make_shared<std::vector<std::string>>();
    std::shared_ptr<test::RecordingMounter> webDAV = std::make_shared<test::RecordingMounter>(
        MountBackend::webdavBridge, "/Volumes/127.0.0.1", journal, mutex);
    std::shared_ptr<test::RecordingMounter> juiceFS = std::make_shared<test::RecordingMounter>(
        MountBackend::juicefsFSKit, "/Volumes/NimbrelDrive", journal, mutex);
    std::unique_ptr<MountCoordinator> coordinator;
    std::vector<ActivationPolicy> policies;
    std::unique_ptr<SettingsTabs> tabs;
    QWidget generalPage;
    QWidget accountsPage;
};

GeneralSettingsView* general(TabsFixture& f) {
    return static_cast<GeneralSettingsView*>(child(&f.generalPage, "generalSettings"));
}

TEST(SettingsTabsUi, GeneralSwitchesAndNote) {
    TabsFixture f;
    f.generalPage.show();
    auto* menuBar = child<QCheckBox>(&f.generalPage, "showInMenuBarSwitch");
    auto* dock = child<QCheckBox>(&f.generalPage, "showInDockSwitch");
    ASSERT_TRUE(menuBar && dock);
    EXPECT_EQ(menuBar->text(), "Show in menu bar");
    EXPECT_EQ(dock->text(), "Show in Dock");
    EXPECT_TRUE(menuBar->isEnabled());
    EXPECT_FALSE(child(&f.generalPage, "iconNote")->isVisible());
    dock->click();
    EXPECT_EQ(f.policies, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
    EXPECT_FALSE(menuBar->isEnabled());
    EXPECT_TRUE(child(&f.generalPage, "iconNote")->isVisible());
    EXPECT_EQ(textOf(&f.generalPage, "iconNote"),
              "At least one of the menu bar icon or Dock icon must stay visible.");
    EXPECT_EQ(child<QPushButton>(&f.generalPage, "restartTourButton")->text(), "Restart Tour…");
}

TEST(SettingsTabsUi, MountRowsAndTheRemountDialog) {
    TabsFixture f;
    f.generalPage.show();
    auto* section = general(f)->mountSection();
    ASSERT_TRUE(section);
    ASSERT_TRUE(processUntil([&] { return f.coordinator->availability().get().has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(textOf(section, "mountRow.webdavBridge.label"), "WebDAV bridge");
    EXPECT_EQ(textOf(section, "mountRow.nativeFSKit.reason"), "Track D, not yet available.");
    EXPECT_FALSE(child<ClickableRow>(section, "mountRow.webdavBridge.row")->isClickable());
    auto* juice = child<ClickableRow>(section, "mountRow.juicefsFSKit.row");
    ASSERT_TRUE(juice && juice->isClickable());
    click(juice);
    ASSERT_TRUE(processUntil(
        [&] { return section->remountDialog() && section->remountDialog()->isVisible(); }));
    EXPECT_EQ(section->remountDialog()->text(), "Remount now?");
    EXPECT_TRUE(
        section->remountDialog()->informativeText().contains("JuiceFS via macFUSE 5 (FSKit)"));
    child<QPushButton>(section->remountDialog(), "remountCancelButton")->click();
    ASSERT_TRUE(processUntil([&] { return !section->remountDialog(); }));
    EXPECT_EQ(f.tabs->mount().pendingBackend(), std::nullopt);
    std::lock_guard lock(*f.mutex);
    EXPECT_TRUE(f.journal->empty());
}

TEST(SettingsTabsUi, CacheSliderRoundsAndCopyPutsExactlyTheCommand) {
    TabsFixture f;
    f.generalPage.show();
    auto* section = general(f)->cacheSection();
    ASSERT_TRUE(section);
    auto* slider = child<QSlider>(section, "cacheSizeSlider");
    slider->setValue(375);
    EXPECT_EQ(f.tabs->cache().sizeGiB(), 38);
    EXPECT_EQ(textOf(section, "cacheSizeLabel"), "Size: 38 GiB");
    slider->setValue(374);
    EXPECT_EQ(f.tabs->cache().sizeGiB(), 37);
    EXPECT_EQ(slider->value(), 370);
    EXPECT_EQ(textOf(section, "cacheRange"),
              "10 GiB to 90 GiB — 10% of this volume's free space is kept in reserve. An external "
              "SSD, formatted APFS, is recommended.");
    // The network exFAT volume: two warnings, the file-system one first.
    auto warnings = section->findChildren<QLabel*>(QStringLiteral("cacheWarning"));
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0]->text().contains("EXFAT is not supported for cache; use APFS."));
    EXPECT_TRUE(warnings[1]->text().contains("share is a network volume"));

    // WebDAV is active: the command shows, not the restart button.
    EXPECT_FALSE(child(section, "restartMountButton")->isVisible());
    QApplication::clipboard()->setText(QStringLiteral("something else"));
    child<QToolButton>(section, "copyCommandButton")->click();
    EXPECT_EQ(
        QApplication::clipboard()->text(),
        "launchctl kickstart -k \"gui/$(id -u)/com.radivadivivererireve.nimbrelstorage.drive\"");
}

TEST(SettingsTabsUi, StorageSectionFieldsFollowTheProvider) {
    TabsFixture f;
    f.generalPage.show();
    auto* endpoint = child<QLineEdit>(&f.generalPage, "endpointField");
    auto* region = child<QLineEdit>(&f.generalPage, "regionField");
    EXPECT_FALSE(endpoint->isVisible());
    EXPECT_FALSE(region->isVisible());
    EXPECT_EQ(child<QLineEdit>(&f.generalPage, "bucketField")->text(), "kvb-nimbrel-storage-sites");
    EXPECT_EQ(textOf(&f.generalPage, "accessKeyTitle"), "Access key");
    f.tabs->storage().setProvider(StorageProvider::s3Compatible);
    EXPECT_TRUE(endpoint->isVisible());
    EXPECT_EQ(region->placeholderText(), "us-east-1");
    child<QPushButton>(&f.generalPage, "testConnectionButton")->click();
    EXPECT_TRUE(
        textOf(&f.generalPage, "testResult").endsWith("Fill in the required fields first."));
    EXPECT_FALSE(child<QPushButton>(&f.generalPage, "saveCredentialsButton")->isEnabled());
}

TEST(SettingsTabsUi, AccountsTabBeforeAndAfterARefresh) {
    TabsFixture f;
    EXPECT_EQ(textOf(&f.accountsPage, "storage"), "—");
    EXPECT_EQ(textOf(&f.accountsPage, "estimate"), "—");
    f.accountsPage.show();
    ASSERT_TRUE(processUntil([&] { return f.tabs->accounts().lastRefreshed().has_value(); }));
    QCoreApplication::processEvents();
    // A listing that stopped early: lower bounds.
    EXPECT_EQ(textOf(&f.accountsPage, "storage"), "≥ 1.1 TB");
    EXPECT_EQ(textOf(&f.accountsPage, "objects"), "≥ 51000");
    EXPECT_EQ(textOf(&f.accountsPage, "classA"), "1200000");
    EXPECT_TRUE(textOf(&f.accountsPage, "estimate").startsWith("≥ $"));
    EXPECT_TRUE(
        textOf(&f.accountsPage, "cloudflareState").contains("Bucket kvb-nimbrel-storage-sites"));
    EXPECT_TRUE(textOf(&f.accountsPage, "githubState").contains("gh CLI not found"));
    EXPECT_TRUE(textOf(&f.accountsPage, "lastRefreshed").startsWith("Last refreshed "));
    EXPECT_EQ(textOf(&f.accountsPage, "costHeader"), "For 1.1 TB stored");
    EXPECT_TRUE(f.tabs->accounts().hasTimer());
    f.accountsPage.hide();
    EXPECT_FALSE(f.tabs->accounts().hasTimer());
}

}  // namespace
}  // namespace nimbrel
