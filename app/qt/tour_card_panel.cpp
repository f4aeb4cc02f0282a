#include "app/qt/tour_card_panel.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/qt/settings_widgets.hpp"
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

const QColor kSystemBlue(0, 122, 255);

bool isMonochrome(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // Faint edge pixels carry no reliable colour.
            if (c.alpha() >= 128 && c.hsvSaturation() > 40) return false;
        }
    }
    return true;
}

// The step's symbol in blue: a one-colour bundled symbol is filled with the system blue; the
// application's own coloured icon is drawn as it is.
QPixmap stepIcon(const std::string& name, const QWidget* widget, int size) {
    QIcon icon = symbolIcon(QString::fromStdString(name));
    if (icon.isNull()) icon = widget->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    qreal ratio = widget->devicePixelRatioF();
    QPixmap shape = icon.pixmap(QSize(size, size), ratio);
    if (!isMonochrome(shape.toImage())) return shape;
    QPixmap tinted(shape.size());
    tinted.setDevicePixelRatio(shape.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawPixmap(0, 0, shape);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), kSystemBlue);
    return tinted;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The X connection; none on other platforms (the offscreen one answers as X11 without one).
xcb_connection_t* x11Connection() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The window manager's frame around a top-level window (the window itself without one).
xcb_window_t frameOf(xcb_connection_t* c, xcb_window_t window) {
    for (int depth = 0; depth < 8; ++depth) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr), &std::free);
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) break;
        window = tree->parent;
    }
    return window;
}

// Puts `below` (an override-redirect window, which the window manager does not stack) right
// under the frame of `above`.
void stackUnder(QWidget* below, QWidget* above) {
    xcb_connection_t* c = x11Connection();
    if (!c) return;
    uint32_t values[] = {frameOf(c, static_cast<xcb_window_t>(above->winId())),
                         XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, static_cast<xcb_window_t>(below->winId()),
                         XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(c);
}

// Keeps the card out of the taskbar and the pager: the window manager is asked to add the two
// states (EWMH _NET_WM_STATE client message). Nothing on a display that is not X11.
void skipTaskbarAndPager(QWidget* window) {
    xcb_connection_t* c = x11Connection();
    if (!c || !window->windowHandle()) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window->winId());
    message.type = internAtom(c, "_NET_WM_STATE");
    message.data.data32[0] = 1;  // add
    message.data.data32[1] = internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    message.data.data32[2] = internAtom(c, "_NET_WM_STATE_SKIP_PAGER");
    message.data.data32[3] = 1;  // from an application
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

}  // namespace

TourCardWidget::TourCardWidget(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus) {
    setObjectName("tourCard");
    // Shown without taking the focus (a window manager focuses a new window that accepts it);
    // the first click on the card lets it take the focus.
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
    setLabelColor(note_, statusColor::orange());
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
    icon_->setPixmap(stepIcon(content.icon, this, 22));
    title_->setText(QString::fromStdString(content.title));
    body_->setText(QString::fromStdString(content.body));
    note_->setText(QString::fromStdString(content.note));
    note_->setVisible(content.showsNote);
    back_->setVisible(content.showsBack);
    next_->setText(content.nextTitle == "Done" ? QStringLiteral("Done") : QStringLiteral("Next"));
    dots_->set(content.index, content.total);
}

bool TourCardWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress) takeFocus();
    return QWidget::eventFilter(watched, event);
}

void TourCardWidget::takeFocus() {
    if (!(windowFlags() & Qt::WindowDoesNotAcceptFocus)) return;
    // Changed in place: setting the widget's flags would hide and show the card again.
    overrideWindowFlags(windowFlags() & ~Qt::WindowDoesNotAcceptFocus);
    if (QWindow* handle = windowHandle())
        handle->setFlags(handle->flags() & ~Qt::WindowDoesNotAcceptFocus);
    activateWindow();
}

void TourCardWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Clicks reach the window before the button under them.
    if (QWindow* handle = windowHandle(); handle && !watching_) {
        handle->installEventFilter(this);
        watching_ = true;
    }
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
    bool first = !panel_->isVisible();
    panel_->show();
    if (first) skipTaskbarAndPager(panel_);
    stackTourWindows();
}

bool QtTourCardPanel::isShowingCard() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && dynamic_cast<TourCardWidget*>(window)) return true;
    }
    return false;
}

// The ring lies right under the card, and the application's own dialogs over it.
void QtTourCardPanel::stackTourWindows(QWidget* ring) {
    QWidget* card = nullptr;
    QList<QWidget*> dialogs;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        if (dynamic_cast<TourCardWidget*>(window)) {
            card = window;
        } else if (qobject_cast<QDialog*>(window)) {
            dialogs << window;
        }
    }
    if (card) {
        card->raise();
        if (ring && ring->isVisible()) stackUnder(ring, card);
    }
    for (QWidget* dialog : dialogs) {
        if (card) floatAboveOtherWindows(dialog);
        dialog->raise();
    }
}

void QtTourCardPanel::floatAboveOtherWindows(QWidget* window) {
    Qt::WindowFlags flags = window->windowFlags();
    if (flags & Qt::WindowStaysOnTopHint) return;
    if (!window->isVisible()) {
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        return;
    }
    // Shown already (perhaps running its own event loop): changed in place, as setting the
    // widget's flags would hide it.
    window->overrideWindowFlags(flags | Qt::WindowStaysOnTopHint);
    if (QWindow* handle = window->windowHandle())
        handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
}

void QtTourCardPanel::close() {
    if (!panel_) return;
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
}

}  // namespace nimbrel
