/*
 * Lays out the cache controls in the constructor and ties them to a view model in both directions.
 * The handlers of the buttons and the slider pass the user's input to the model and leave the
 * widgets alone; refresh(), run on the model's change notices, copies the model's state back into
 * them. Because that copying moves the slider too, syncing_ tells the slider's handler which moves
 * are not the user's. A restart takes one more step, a confirmation dialog whose outcome arrives
 * later through a signal.
 */
#include "app/qt/cache_settings_section.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/qt/dialogs.hpp"
#include "app/qt/settings_widgets.hpp"
#include "app/qt/widget_util.hpp"

namespace nimbrel {

namespace {

// A one-line label that shows the middle of a long text as an ellipsis.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    // Stores the whole text without handing it to QLabel; the cut version is worked out when the
    // label is resized or painted. The size hint depends on the text, so the layout has to be told
    // to ask again.
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        updateGeometry();
        update();
    }
    const QString& fullText() const { return full_; }
    // Lets the layout squeeze the label down to 40 pixels; with QLabel's own minimum a long path
    // would dictate the width of the window.
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }
    // Measures the whole text, not what is shown. A hint taken from the cut text would ask for no
    // more than the cut width, so the label could not claim room for the rest.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 4, QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }
    // Cuts the text again because setFullText() may have changed it with no resize following.
    // Setting the label's text schedules another paint, so it happens only on a difference; the
    // next paint finds both equal and stops there.
    void paintEvent(QPaintEvent* event) override {
        QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, width());
        if (shown != text()) QLabel::setText(shown);
        QLabel::paintEvent(event);
    }

private:
    QString full_;
};

}  // namespace

CacheSettingsSection::CacheSettingsSection(CacheSettingsViewModel& model, QWidget* parent)
    : QGroupBox(QStringLiteral("Cache"), parent), model_(model) {
    setObjectName(QStringLiteral("cacheSection"));
    auto* outer = new QVBoxLayout(this);

    // Location: the folder, then its volume and free space.
    auto* location = new QHBoxLayout;
    location->addWidget(new QLabel(QStringLiteral("Location"), this), 0, Qt::AlignTop);
    auto* where = new QVBoxLayout;
    where->setSpacing(2);
    auto* path = new ElidedLabel(this);
    // QLabel otherwise guesses the format, and a folder name that looks like markup would be
    // rendered as rich text.
    path->setTextFormat(Qt::PlainText);
    path->setObjectName(QStringLiteral("cachePath"));
    path->setAlignment(Qt::AlignRight);
    // The member is a plain QLabel pointer because ElidedLabel is local to this source file.
    // refresh() casts it back, so it must go on pointing to an ElidedLabel; the same holds for
    // command_.
    path_ = path;
    where->addWidget(path_);
    volume_ = captionLabel({}, "cacheVolume", secondaryColor(this), this);
    volume_->setAlignment(Qt::AlignRight);
    where->addWidget(volume_);
    location->addLayout(where, 1);
    outer->addLayout(location);

    auto* choose = new QPushButton(QStringLiteral("Choose Folder…"), this);
    choose->setObjectName(QStringLiteral("chooseFolderButton"));
    outer->addWidget(choose, 0, Qt::AlignLeft);
    bookmarkError_ = captionLabel({}, "bookmarkError", statusColor::orange(), this);
    outer->addWidget(bookmarkError_);
    // Stays empty here and keeps the warnings' place between the folder button and the size row;
    // refresh() fills it.
    warnings_ = new QVBoxLayout;
    outer->addLayout(warnings_);

    auto* stepper = new QHBoxLayout;
    sizeLabel_ = plainLabel({}, "cacheSizeLabel", this);
    smaller_ = new QToolButton(this);
    smaller_->setObjectName(QStringLiteral("cacheSizeDown"));
    smaller_->setText(QStringLiteral("−"));
    larger_ = new QToolButton(this);
    larger_->setObjectName(QStringLiteral("cacheSizeUp"));
    larger_->setText(QStringLiteral("+"));
    stepper->addWidget(sizeLabel_);
    stepper->addStretch(1);
    stepper->addWidget(smaller_);
    stepper->addWidget(larger_);
    outer->addLayout(stepper);

    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName(QStringLiteral("cacheSizeSlider"));
    takeWheelOnlyWhenFocused(slider_);
    // The slider counts tenths of a GiB: a single step of 10 is 1 GiB, a page step of 100 is 10
    // GiB.
    slider_->setSingleStep(sliderScale);
    slider_->setPageStep(sliderScale * 10);
    outer->addWidget(slider_);

    range_ = captionLabel({}, "cacheRange", secondaryColor(this), this);
    outer->addWidget(range_);
    freeSpace_ = captionLabel({}, "cacheFreeSpace", secondaryColor(this), this);
    outer->addWidget(freeSpace_);

    restart_ = new QPushButton(QStringLiteral("Restart Mount to Apply…"), this);
    restart_->setObjectName(QStringLiteral("restartMountButton"));
    outer->addWidget(restart_, 0, Qt::AlignLeft);

    // Two nested containers, so that refresh() can hide caption and command together, or leave the
    // caption standing with no command row below it.
    commandArea_ = new QWidget(this);
    auto* commandColumn = new QVBoxLayout(commandArea_);
    commandColumn->setContentsMargins(0, 0, 0, 0);
    commandColumn->setSpacing(4);
    commandCaption_ = captionLabel({}, "commandCaption", secondaryColor(this), commandArea_);
    commandCaption_->setWordWrap(true);
    commandColumn->addWidget(commandCaption_);
    commandRow_ = new QWidget(commandArea_);
    auto* commandRow = new QHBoxLayout(commandRow_);
    commandRow->setContentsMargins(0, 0, 0, 0);
    commandRow->setSpacing(6);
    auto* command = new ElidedLabel(commandArea_);
    command->setObjectName(QStringLiteral("restartCommand"));
    command->setTextFormat(Qt::PlainText);
    // Selecting with the mouse yields the text as displayed, which may be cut in the middle; the
    // Copy button takes the full command from the model.
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    command->setFont(mono);
    command_ = command;
    auto* copy = new QToolButton(commandArea_);
    copy->setObjectName(QStringLiteral("copyCommandButton"));
    copy->setAutoRaise(true);
    copy->setText(QStringLiteral("Copy"));
    copy->setToolTip(QStringLiteral("Copy command"));
    commandRow->addWidget(command_, 1);
    commandRow->addWidget(copy);
    commandColumn->addWidget(commandRow_);
    outer->addWidget(commandArea_);

    status_ = captionLabel({}, "cacheStatus", secondaryColor(this), this);
    outer->addWidget(status_);

    connect(choose, &QPushButton::clicked, this, [this] {
        auto folder = QFileDialog::getExistingDirectory(
            this, QLatin1String(CacheSettingsViewModel::chooserMessage),
            qs(model_.chooserStartFolder()));
        // The chooser returns an empty string when it is cancelled, and the folder then stays as
        // it was.
        if (!folder.isEmpty()) model_.setDirectory(folder.toStdString());
    });
    // Neither step button checks a limit here; refresh() disables the one that would go past the
    // end.
    connect(smaller_, &QToolButton::clicked, this,
            [this] { model_.setSizeGiB(model_.sizeGiB() - 1); });
    connect(larger_, &QToolButton::clicked, this,
            [this] { model_.setSizeGiB(model_.sizeGiB() + 1); });
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        // Without this check the setRange() and setValue() calls in refresh() would come back as
        // user input and could overwrite the model's size with the slider's pinned value.
        if (syncing_) return;
        // A slider value of 125 reaches the model as 12.5, fraction included.
        model_.setSizeFromSlider(static_cast<double>(value) / sliderScale);
    });
    connect(restart_, &QPushButton::clicked, this, [this] { confirmRestart(); });
    connect(copy, &QToolButton::clicked, this, [this] {
        // Asks for the command at the moment of the click, so the clipboard gets the current one,
        // or stays untouched when there is none.
        if (auto text = model_.manualRestartCommand()) copyToClipboard(qs(*text));
    });

    // Subscribes last, since refresh() uses the widgets created above.
    watch_ = model_.changes().subscribe([this](const std::uint64_t&) { refresh(); });
}

void CacheSettingsSection::copyToClipboard(const QString& text) {
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// Opens the confirmation and returns without waiting for the answer. dialog_ doubles as the guard:
// while it points to a box, further clicks do nothing.
void CacheSettingsSection::confirmRestart() {
    if (dialog_) return;
    dialog_ = new QMessageBox(this);
    dialog_->setObjectName(QStringLiteral("restartDialog"));
    // The box deletes itself once closed. dialog_ is a QPointer, so it turns null by itself if the
    // box is destroyed some other way.
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->setWindowTitle(QStringLiteral("Restart the mount now?"));
    dialog_->setText(QStringLiteral("Restart the mount now?"));
    dialog_->setInformativeText(QStringLiteral(
        "Unmounts and remounts Nimbrel Drive with the new cache settings. Close any open files on "
        "the drive first."));
    auto* restart = dialog_->addButton(QStringLiteral("Restart"), QMessageBox::DestructiveRole);
    restart->setObjectName(QStringLiteral("restartConfirmButton"));
    dialog_->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole)
        ->setObjectName(QStringLiteral("restartCancelButton"));
    fitMessageBoxToText(dialog_);
    keepAboveTourCard(dialog_);
    // Only the Restart button counts as consent; Cancel, Escape or closing the window lead to no
    // restart. The clicked button has to be read before dialog_ is cleared.
    connect(dialog_, &QMessageBox::finished, this, [this, restart] {
        bool confirmed = dialog_ && dialog_->clickedButton() == restart;
        dialog_ = nullptr;
        if (confirmed) model_.restartMount();
    });
    dialog_->open();
}

// Rewrites the display from the model's present state without comparing it to the previous one, so
// it can run any number of times. An optional line without a value hides its label and empties it.
void CacheSettingsSection::refresh() {
    static_cast<ElidedLabel*>(path_)->setFullText(qs(model_.directory()));
    auto volume = model_.volumeLine();
    volume_->setVisible(volume.has_value());
    volume_->setText(qs(volume.value_or("")));
    bookmarkError_->setVisible(model_.bookmarkError().has_value());
    bookmarkError_->setText(qs(model_.bookmarkError().value_or("")));

    // takeAt() hands over the layout item, and deleting that item does not delete the label it
    // held, so the label is discarded separately. Without this loop each refresh would add the
    // warnings again.
    while (auto* item = warnings_->takeAt(0)) {
        if (auto* widget = item->widget()) discardWidget(widget);
        delete item;
    }
    if (const auto& info = model_.volumeInfo()) {
        for (const auto& warning : info->warnings()) {
            warnings_->addWidget(captionLabel(QStringLiteral("⚠ ") + qs(warning), "cacheWarning",
                                              statusColor::orange(), this));
        }
    }

    auto size = model_.sizeGiB();
    auto maximum = model_.maxSizeGiB();
    sizeLabel_->setText(QStringLiteral("Size: %1 GiB").arg(size));
    // At the minimum size the minus button goes dead, and at or above the maximum the plus button
    // does.
    smaller_->setEnabled(size > CacheSettingsViewModel::minimumSizeGiB);
    larger_->setEnabled(size < maximum);
    syncing_ = true;
    // The slider works in int tenths; sizes beyond its reach pin it at the end.
    auto scaled = [](std::int64_t v) {
        // With a scale of 10 the limit is 2147483647 / 10 = 214748364, which scales to 2147483640
        // and still fits an int. Capping before the multiplication is what prevents the overflow.
        constexpr std::int64_t limit = INT32_MAX / sliderScale;
        return static_cast<int>(std::min(v, limit) * sliderScale);
    };
    // The range goes first because a slider clamps its value to the range it has at that time; the
    // new size could otherwise be cut to the old maximum.
    slider_->setRange(scaled(CacheSettingsViewModel::minimumSizeGiB), scaled(maximum));
    slider_->setValue(scaled(size));
    syncing_ = false;
    range_->setText(qs(model_.rangeCaption()));
    auto freeLine = model_.freeSpaceLine();
    freeSpace_->setVisible(freeLine.has_value());
    freeSpace_->setText(qs(freeLine.value_or("")));

    // The caption decides between two layouts: when there is one, the command area replaces the
    // restart button; when there is none, the button shows and the area is hidden.
    auto caption = model_.applyCaption();
    auto command = model_.manualRestartCommand();
    restart_->setVisible(!caption.has_value());
    restart_->setEnabled(!model_.isRestarting());
    commandArea_->setVisible(caption.has_value());
    commandCaption_->setText(qs(caption.value_or("")));
    commandRow_->setVisible(command.has_value());
    static_cast<ElidedLabel*>(command_)->setFullText(qs(command.value_or("")));
    status_->setVisible(model_.statusMessage().has_value());
    status_->setText(qs(model_.statusMessage().value_or("")));
}

}  // namespace nimbrel
