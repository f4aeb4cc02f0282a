#include "app/qt/tour_card_panel.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/qt/tour_qt_geometry.hpp"
#include "app/qt/widget_util.hpp"

namespace nimbrel {

// The row of step dots: the current one in the accent colour, the others faded.
class TourDots : public QWidget {
public:
    explicit TourDots(QWidget* parent) : QWidget(parent) { setObjectName("tourDots"); }
    void set(int current, int total) {
        current_ = current;
        total_ = total;
        updateGeometry();
        update();
    }
    int current() const { return current_; }
    int total() const { return total_; }
    QSize sizeHint() const override { return {total_ > 0 ? total_ * 5 + (total_ - 1) * 5 : 0, 5}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor faded = palette().color(QPalette::PlaceholderText);
        faded.setAlphaF(0.3f);
        int y = (height() - 5) / 2;
        for (int i = 0; i < total_; ++i) {
            p.setBrush(i == current_ ? palette().color(QPalette::Highlight) : faded);
            p.drawEllipse(QRectF(i * 10, y, 5, 5));
        }
    }

private:
    int current_ = 0;
    int total_ = 0;
};

namespace {

QIcon stepIcon(const std::string& name, const QWidget* widget) {
    QIcon icon = symbolIcon(QString::fromStdString(name));
    if (icon.isNull()) icon = widget->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    return icon;
}

}  // namespace

TourCardWidget::TourCardWidget(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("tourCard");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(static_cast<int>(kTourCardWidth));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setObjectName("tourIcon");
    title_ = new QLabel(this);
    title_->setObjectName("tourTitle");
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    skip_ = new QPushButton(QStringLiteral("Skip"), this);
    skip_->setObjectName("tourSkip");
    skip_->setFlat(true);
    skip_->setCursor(Qt::PointingHandCursor);
    skip_->setStyleSheet("QPushButton { color: palette(link); border: none; }");
    skip_->setAutoDefault(false);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    header->addWidget(title_, 1, Qt::AlignVCenter);
    header->addWidget(skip_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    body_ = new QLabel(this);
    body_->setObjectName("tourBody");
    body_->setTextFormat(Qt::PlainText);
    body_->setWordWrap(true);
    QPalette secondary = body_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    body_->setPalette(secondary);
    column->addWidget(body_);

    note_ = new QLabel(QString::fromUtf8(kTourAccessibilityNote), this);
    note_->setObjectName("tourNote");
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    QFont caption2 = note_->font();
    caption2.setPointSizeF(caption2.pointSizeF() * 0.85);
    note_->setFont(caption2);
    note_->setStyleSheet("color: #ff9500;");
    column->addWidget(note_);

    auto* footer = new QHBoxLayout;
    dots_ = new TourDots(this);
    back_ = new QPushButton(QStringLiteral("Back"), this);
    back_->setObjectName("tourBack");
    back_->setAutoDefault(false);
    next_ = new QPushButton(this);
    next_->setObjectName("tourNext");
    next_->setDefault(true);
    footer->addWidget(dots_, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(back_);
    footer->addWidget(next_);
    column->addLayout(footer);

    connect(skip_, &QPushButton::clicked, this, [this] {
        if (actions_.onSkip) actions_.onSkip();
    });
    connect(back_, &QPushButton::clicked, this, [this] {
        if (actions_.onBack) actions_.onBack();
    });
    connect(next_, &QPushButton::clicked, this, [this] {
        if (actions_.onNext) actions_.onNext();
    });
}

void TourCardWidget::setContent(const TourCardContent& content,
                                const TourCardPanelPort::Actions& actions) {
    actions_ = actions;
    icon_->setPixmap(stepIcon(content.icon, this).pixmap(22, 22));
    title_->setText(QString::fromStdString(content.title));
    body_->setText(QString::fromStdString(content.body));
    note_->setVisible(content.showsNote);
    back_->setVisible(content.showsBack);
    next_->setText(content.nextTitle == "Done" ? QStringLiteral("Done") : QStringLiteral("Next"));
    dots_->set(content.index, content.total);
}

// Next / Done is the default action: Return presses it once the card has been clicked.
void TourCardWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        next_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TourCardWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rounded corners by shape rather than translucency: without a compositor a translucent
    // window is drawn black.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void TourCardWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(shape, palette().color(QPalette::Window));
    QColor separator = palette().color(QPalette::Mid);
    p.setPen(QPen(separator, 1));
    p.drawPath(shape);
}

QtTourCardPanel::~QtTourCardPanel() {
    delete panel_;
}

void QtTourCardPanel::present(const TourCardContent& content, const Actions& actions,
                              TourPoint origin) {
    if (!panel_) panel_ = new TourCardWidget;
    panel_->setContent(content, actions);
    // Wrapped texts need the height for the fixed width, not the size hint's.
    int width = static_cast<int>(kTourCardWidth);
    int fitting = panel_->layout()->hasHeightForWidth()
                      ? panel_->layout()->totalHeightForWidth(width)
                      : panel_->sizeHint().height();
    int height = std::max(static_cast<int>(kTourCardMinimumHeight), fitting);
    panel_->resize(width, height);
    // The origin is the card's bottom-left corner: a taller card grows upwards from it.
    QRectF frame =
        qtRectFromTour({origin.x, origin.y, kTourCardWidth, static_cast<double>(height)});
    panel_->move(frame.topLeft().toPoint());
    panel_->show();
    panel_->raise();
}

void QtTourCardPanel::close() {
    if (!panel_) return;
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
}

}  // namespace nimbrel
