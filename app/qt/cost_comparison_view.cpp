/*
 * Draws a bar chart of costs for a given amount of stored data and number of users. Each of the
 * two inputs has a setter that ignores an unchanged value and otherwise calls rebuild(), which
 * discards the rows and makes new ones from what CostComparison computes. All bars of one build
 * share a single scale, so their lengths can be compared. The user count can come from the spin
 * box or from a caller, and setUserCount() keeps the two in step.
 */
#include "app/qt/cost_comparison_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSpinBox>
#include <QVBoxLayout>

#include "accounts/cost_comparison.hpp"
#include "app/qt/settings_widgets.hpp"
#include "app/qt/widget_util.hpp"
#include "core/display_format.hpp"

namespace nimbrel {

namespace {

// One bar, as wide as its share of the scale, at least 2 points.
class Bar final : public QWidget {
public:
    // Amount and scale are fixed for the life of a bar; a change of input replaces the widget
    // instead of updating it.
    Bar(double amount, double scale, QWidget* parent) : QWidget(parent), amount_(amount), scale_(scale) {
        setFixedHeight(static_cast<int>(CostComparison::barHeight));
        setMinimumWidth(40);
    }
    double amount() const { return amount_; }
    double scale() const { return scale_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Computed on each paint from the current width, so the bar keeps its proportion when the
        // window is resized.
        double w = CostComparison::barWidth(amount_, width(), scale_);
        QColor fill = palette().color(QPalette::Highlight);
        fill.setAlphaF(0.7);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, w, height()), CostComparison::barCornerRadius,
                            CostComparison::barCornerRadius);
        painter.fillPath(path, fill);
    }

private:
    double amount_;
    double scale_;
};

}  // namespace

CostComparisonView::CostComparisonView(QWidget* parent)
    : QWidget(parent), users_(CostComparison::initialUsers) {
    setObjectName(QStringLiteral("costComparison"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header_ = captionLabel({}, "costHeader", secondaryColor(this), this);
    header->addWidget(header_, 1);
    // The stepper says "Users: <n>" itself: one place shows the count.
    stepper_ = new QSpinBox(this);
    stepper_->setObjectName(QStringLiteral("usersStepper"));
    stepper_->setPrefix(QStringLiteral("Users: "));
    QFont caption = stepper_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    stepper_->setFont(caption);
    stepper_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    takeWheelOnlyWhenFocused(stepper_);
    // The range has to precede setValue(), because a spin box clamps to its current range and
    // starts out with 0 to 99.
    stepper_->setRange(static_cast<int>(CostComparison::minimumUsers),
                       static_cast<int>(CostComparison::maximumUsers));
    stepper_->setSingleStep(1);
    stepper_->setValue(static_cast<int>(users_));
    header->addWidget(stepper_);
    layout->addLayout(header);

    bars_ = new QVBoxLayout;
    bars_->setSpacing(6);
    layout->addLayout(bars_);
    auto* footnote = captionLabel(qs(CostComparison::footnote()), "costFootnote",
                                  secondaryColor(this), this);
    QFont small = footnote->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    footnote->setFont(small);
    layout->addWidget(footnote);

    // Connected after the initial value is set, so that setting it does not trigger a build; the
    // explicit rebuild() below makes the first rows.
    connect(stepper_, &QSpinBox::valueChanged, this, [this](int value) { setUserCount(value); });
    rebuild();
}

void CostComparisonView::setTotalBytes(std::int64_t totalBytes) {
    if (totalBytes == totalBytes_) return;
    totalBytes_ = totalBytes;
    rebuild();
}

// Clamps before comparing, so a value beyond a limit is no change when the count already sits at
// that limit. users_ is stored before the spin box is set: setValue() emits valueChanged, which
// calls this method again, and the nested call finds the same count and returns. The chart is
// therefore rebuilt once, not twice.
void CostComparisonView::setUserCount(std::int64_t users) {
    users = CostComparison::clampedUserCount(users);
    if (users == users_) return;
    users_ = users;
    stepper_->setValue(static_cast<int>(users));
    rebuild();
}

void CostComparisonView::rebuild() {
    header_->setText(QStringLiteral("For ") + qs(formatByteCount(totalBytes_)) +
                     QStringLiteral(" stored"));
    // Each row is a layout of its own. Deleting it would leave its label, bar and amount behind as
    // children of this view, so they are taken out and discarded first.
    while (auto* item = bars_->takeAt(0)) {
        if (auto* layout = item->layout()) {
            while (auto* inner = layout->takeAt(0)) {
                if (auto* widget = inner->widget()) discardWidget(widget);
                delete inner;
            }
        }
        delete item;
    }
    double scale = CostComparison::chartMaximum(totalBytes_, users_);
    int index = 0;
    for (const auto& bar : CostComparison::bars(totalBytes_, users_)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(static_cast<int>(CostComparison::rowSpacing));
        auto* label = plainLabel(qs(bar.label), "barLabel", this);
        styleCaption(label, palette().color(QPalette::WindowText));
        // Label and amount have fixed widths and the bar takes the rest, so the bars start at the
        // same position and have equal room in each row; only then does a shared scale make the
        // lengths comparable.
        label->setFixedWidth(static_cast<int>(CostComparison::labelWidth));
        row->addWidget(label);
        auto* drawn = new Bar(bar.amount, scale, this);
        drawn->setObjectName(QStringLiteral("bar%1").arg(index));
        row->addWidget(drawn, 1);
        auto* amount = plainLabel(qs(formatUSD(bar.amount)), "barAmount", this);
        styleCaption(amount, palette().color(QPalette::WindowText));
        amount->setFixedWidth(static_cast<int>(CostComparison::amountWidth));
        amount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(amount);
        bars_->addLayout(row);
        ++index;
    }
}

}  // namespace nimbrel
