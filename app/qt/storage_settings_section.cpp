/*
 * Shows the storage provider, its connection fields and the credentials as a form over a
 * StorageSettingsViewModel. Data goes round in one direction: an edit or a click calls the model,
 * the model reports a change, and refresh() copies its whole state back into the widgets. The
 * widgets decide nothing themselves; which buttons are enabled and what the messages say comes
 * from the model. The loop ends because the handlers listen to signals that Qt sends for user
 * input and not for values set from code.
 */
#include "app/qt/storage_settings_section.hpp"

#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/qt/dialogs.hpp"
#include "app/qt/settings_widgets.hpp"
#include "app/qt/widget_util.hpp"
#include "core/app_config.hpp"

namespace nimbrel {

namespace {

QLineEdit* field(const char* objectName, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(objectName));
    return edit;
}

}  // namespace

StorageSettingsSection::StorageSettingsSection(StorageSettingsViewModel& model, QWidget* parent)
    : QGroupBox(QStringLiteral("Storage"), parent), model_(model) {
    setObjectName(QStringLiteral("storageSection"));
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Lets the fields take the full width whatever the platform style's default is.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    outer->addLayout(form);

    provider_ = new QComboBox(this);
    provider_->setObjectName(QStringLiteral("providerPicker"));
    takeWheelOnlyWhenFocused(provider_);
    // Items are added in the order of allStorageProviders, so an item's index is also the
    // provider's position in that list. The handler for `activated` and refresh() both depend on
    // this.
    for (auto p : allStorageProviders) provider_->addItem(qs(std::string(providerDisplayName(p))));
    form->addRow(QStringLiteral("Provider"), provider_);

    endpoint_ = field("endpointField", this);
    endpoint_->setPlaceholderText(QLatin1String(StorageSettingsViewModel::endpointPrompt));
    // The labels of endpoint and region are kept as members because refresh() hides them together
    // with their fields.
    endpointLabel_ = new QLabel(QStringLiteral("Endpoint"), this);
    form->addRow(endpointLabel_, endpoint_);
    region_ = field("regionField", this);
    region_->setPlaceholderText(QLatin1String(StorageSettingsViewModel::regionPrompt));
    regionLabel_ = new QLabel(QStringLiteral("Region"), this);
    form->addRow(regionLabel_, region_);
    bucket_ = field("bucketField", this);
    form->addRow(QStringLiteral("Bucket"), bucket_);

    accessKey_ = field("accessKeyField", this);
    accessKey_->setEchoMode(QLineEdit::Password);
    // Created empty; refresh() fills in both key titles from the model.
    accessTitle_ = plainLabel({}, "accessKeyTitle", this);
    form->addRow(accessTitle_, accessKey_);
    secretKey_ = field("secretKeyField", this);
    secretKey_->setEchoMode(QLineEdit::Password);
    secretTitle_ = plainLabel({}, "secretKeyTitle", this);
    form->addRow(secretTitle_, secretKey_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    save_ = new QPushButton(QStringLiteral("Save Credentials"), this);
    save_->setObjectName(QStringLiteral("saveCredentialsButton"));
    test_ = new QPushButton(QStringLiteral("Test Connection"), this);
    test_->setObjectName(QStringLiteral("testConnectionButton"));
    testing_ = new QProgressBar(this);
    testing_->setObjectName(QStringLiteral("testSpinner"));
    // An empty range of 0 to 0 makes the progress bar show a busy animation instead of a
    // percentage.
    testing_->setRange(0, 0);
    testing_->setMaximumSize(40, 10);
    testing_->setTextVisible(false);
    // The spinner keeps its place while hidden, so the buttons never move or change width.
    QSizePolicy spinnerPolicy = testing_->sizePolicy();
    spinnerPolicy.setRetainSizeWhenHidden(true);
    testing_->setSizePolicy(spinnerPolicy);
    buttons->addWidget(save_);
    buttons->addWidget(test_);
    buttons->addWidget(testing_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    outer->addLayout(buttons);
    // The outcome on a line of its own under the buttons, wrapping within the section's width
    // (and selectable, so a long error can be copied).
    result_ = captionLabel({}, "testResult", statusColor::green(), this);
    result_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignoring the width hint keeps a long message from making the section, and with it the page,
    // wider.
    result_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outer->addWidget(result_);

    saveMessage_ = captionLabel({}, "saveMessage", secondaryColor(this), this);
    outer->addWidget(saveMessage_);

    auto* noteRow = new QHBoxLayout;
    noteRow->setSpacing(4);
    auto* note = captionLabel(QStringLiteral("Changing provider does not move data."),
                              "providerNote", secondaryColor(this), this);
    // captionLabel() turns wrapping on; this short note stays on one line beside the link.
    note->setWordWrap(false);
    noteRow->addWidget(note);
    auto* link = new QPushButton(QStringLiteral("See README: ") + qs(bucketMoveTitle), this);
    link->setObjectName(QStringLiteral("bucketMoveLink"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    QFont linkFont = link->font();
    linkFont.setPointSizeF(linkFont.pointSizeF() * 0.85);
    linkFont.setUnderline(true);
    link->setFont(linkFont);
    QPalette linkPalette = link->palette();
    linkPalette.setColor(QPalette::ButtonText, palette().color(QPalette::Link));
    link->setPalette(linkPalette);
    connect(link, &QPushButton::clicked, this,
            [this] { presentInformation(this, bucketMoveTitle, bucketMoveGuide); });
    noteRow->addWidget(link);
    noteRow->addStretch(1);
    outer->addLayout(noteRow);

    // `activated` is sent when the user picks an item, not when refresh() sets the index, so
    // showing the model's provider does not write it back.
    connect(provider_, &QComboBox::activated, this, [this](int index) {
        // Guards the array access below: a combo box uses -1 for no item.
        if (index >= 0 && index < static_cast<int>(allStorageProviders.size()))
            model_.setProvider(allStorageProviders[static_cast<std::size_t>(index)]);
    });
    // `textEdited` is not sent for setText(), so text written by refresh() does not return to the
    // model as an edit. The other fields rely on the same rule.
    connect(endpoint_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.setEndpoint(t.toStdString()); });
    connect(region_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.setRegion(t.toStdString()); });
    connect(bucket_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.setBucket(t.toStdString()); });
    connect(accessKey_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.setAccessKeyInput(t.toStdString()); });
    connect(secretKey_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_.setSecretKeyInput(t.toStdString()); });
    // No values are passed: the model already has the text from the handlers above, which run on
    // every edit.
    connect(save_, &QPushButton::clicked, this, [this] { model_.saveCredentials(); });
    connect(test_, &QPushButton::clicked, this, [this] { model_.testConnection(); });
    connect(link, &QPushButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(qs(bucketMoveHelpURL()))); });

    // The change value is ignored; refresh() reads everything from the model again, so it does not
    // matter which property changed.
    watch_ = model_.changes().subscribe([this](const std::uint64_t&) { refresh(); });
}

void StorageSettingsSection::setTextKeepingCursor(QLineEdit* field, const std::string& text) {
    auto value = qs(text);
    // setText() moves the cursor to the end and clears the undo history. When the user types in
    // the middle of a name, the model's change leads back here with the text already shown, and
    // skipping the call leaves the cursor in place. If the model holds a different text, it
    // replaces the field's and the cursor does move.
    if (field->text() != value) field->setText(value);
}

// Safe to run repeatedly, since it sets each widget from the model's present state and keeps
// nothing from the previous run.
void StorageSettingsSection::refresh() {
    auto provider = model_.provider();
    // Uses the enum's value as the index, so the values of StorageProvider have to run from 0 in
    // the order of allStorageProviders. If they are reordered in one place only, the picker shows
    // the wrong provider.
    provider_->setCurrentIndex(static_cast<int>(provider));
    // s3Compatible shows endpoint and region, r2 shows neither, and the remaining providers show
    // the region alone. Hidden fields are still given the model's text below, so they are up to
    // date when they appear.
    bool compatible = provider == StorageProvider::s3Compatible;
    endpointLabel_->setVisible(compatible);
    endpoint_->setVisible(compatible);
    regionLabel_->setVisible(provider != StorageProvider::r2);
    region_->setVisible(provider != StorageProvider::r2);
    setTextKeepingCursor(endpoint_, model_.endpoint());
    setTextKeepingCursor(region_, model_.region());
    setTextKeepingCursor(bucket_, model_.bucket());
    setTextKeepingCursor(accessKey_, model_.accessKeyInput());
    setTextKeepingCursor(secretKey_, model_.secretKeyInput());
    accessTitle_->setText(qs(model_.accessKeyTitle()));
    secretTitle_->setText(qs(model_.secretKeyTitle()));

    save_->setEnabled(model_.canSave());
    test_->setEnabled(model_.canTest());
    const auto& state = model_.testState();
    using Kind = StorageSettingsViewModel::TestState::Kind;
    testing_->setVisible(state.kind == Kind::testing);
    switch (state.kind) {
        case Kind::idle:
        case Kind::testing:
            // Removes the previous outcome, so an old success or failure is not on view while a
            // new test runs.
            result_->clear();
            result_->hide();
            break;
        case Kind::success:
            result_->setText(QStringLiteral("✓ Connected"));
            // The colour is set with each outcome because the same label serves both, and a
            // success may follow a failure.
            setLabelColor(result_, statusColor::green());
            result_->show();
            break;
        case Kind::failure:
            result_->setText(QStringLiteral("⚠ ") + qs(state.message));
            setLabelColor(result_, statusColor::orange());
            result_->show();
            break;
    }
    saveMessage_->setVisible(model_.saveMessage().has_value());
    // Without a message the label is hidden and its text emptied, so no old message is left in it.
    saveMessage_->setText(qs(model_.saveMessage().value_or("")));
}

}  // namespace nimbrel
