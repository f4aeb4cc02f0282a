/*
 * Gives the tour its view of the desktop through Qt and xcb: screens, windows, the tray icon, the
 * application's own elements and key presses. Elements answer to AX attribute names, which are
 * translated to Qt's accessibility interfaces, starting from an application element that lists the
 * visible top-level widgets. The list of all programs' windows comes from properties the X11
 * window manager keeps on the root window, and is absent where there is no X connection. Key
 * presses are seen by an event filter on the application that is installed only while handlers are
 * registered.
 */
#include "app/qt/tour_platform.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <cstring>
#include <memory>

#include "app/qt/tour_qt_geometry.hpp"

namespace nimbrel {

namespace {

// A widget's accessible interface as the tour's element tree. Tab-bar tabs read as radio buttons,
// the role tab controls have on the platform the tour was written for.
class QtAccessibleElement final : public AccessibilityElement {
public:
    explicit QtAccessibleElement(QAccessibleInterface* iface) : iface_(iface) {}

    // An unknown attribute, an interface that is no longer valid and an empty text all read as
    // absent, so a caller never gets an empty title or value.
    std::optional<std::string> stringAttribute(std::string_view name) override {
        if (!iface_ || !iface_->isValid()) return std::nullopt;
        if (name == "AXRole") return roleName(iface_->role());
        if (name == "AXTitle") return nonEmpty(iface_->text(QAccessible::Name));
        if (name == "AXValue") return nonEmpty(iface_->text(QAccessible::Value));
        return std::nullopt;
    }
    std::optional<std::vector<AccessibilityElementPtr>> elementsAttribute(
        std::string_view name) override {
        // Only AXChildren is answered. An element without children gives an empty list, which
        // differs from the nullopt for an invalid interface or another name.
        if (!iface_ || !iface_->isValid() || name != "AXChildren") return std::nullopt;
        std::vector<AccessibilityElementPtr> children;
        for (int i = 0; i < iface_->childCount(); ++i) {
            // An interface may return null for a child index; such a child is left out, so
            // positions in the result can differ from Qt's indexes.
            if (auto* child = iface_->child(i)) {
                children.push_back(std::make_shared<QtAccessibleElement>(child));
            }
        }
        return children;
    }
    std::optional<TourPoint> pointAttribute(std::string_view name) override {
        if (!iface_ || !iface_->isValid()) return std::nullopt;
        QRect r = iface_->rect();
        // These are Qt's screen coordinates with y running down. They are not passed through
        // tourRectFromQt, unlike the tray icon's frame.
        if (name == "AXPosition") return TourPoint{double(r.x()), double(r.y())};
        // A size travels as a point: the width in x, the height in y.
        if (name == "AXSize") return TourPoint{double(r.width()), double(r.height())};
        return std::nullopt;
    }
    void performAction(std::string_view action) override {
        if (action != "AXPress" || !iface_ || !iface_->isValid()) return;
        // Null for elements that offer no actions; pressing those does nothing.
        if (auto* actions = iface_->actionInterface()) {
            actions->doAction(QAccessibleActionInterface::pressAction());
        }
    }

private:
    static std::optional<std::string> nonEmpty(const QString& s) {
        if (s.isEmpty()) return std::nullopt;
        return s.toStdString();
    }
    // Several Qt roles fold into one name, and a role not listed, such as a check box, becomes
    // AXGroup. A new case here changes what a search by role finds.
    static std::string roleName(QAccessible::Role role) {
        switch (role) {
            case QAccessible::PageTab:
            case QAccessible::RadioButton:
                return "AXRadioButton";
            case QAccessible::Button:
                return "AXButton";
            case QAccessible::Window:
            case QAccessible::Dialog:
                return "AXWindow";
            case QAccessible::StaticText:
                return "AXStaticText";
            case QAccessible::Tree:
            case QAccessible::List:
                return "AXOutline";
            default:
                return "AXGroup";
        }
    }

    // Borrowed: Qt's accessibility cache owns the interface, so it must not be deleted here.
    QAccessibleInterface* iface_;
};

// Our application: its windows are the visible top-level widgets.
class QtApplicationElement final : public AccessibilityElement {
public:
    std::optional<std::string> stringAttribute(std::string_view name) override {
        if (name == "AXRole") return std::string("AXApplication");
        return std::nullopt;
    }
    std::optional<std::vector<AccessibilityElementPtr>> elementsAttribute(
        std::string_view name) override {
        // Both names give the same list, so a walk down the tree can start with either.
        if (name != "AXWindows" && name != "AXChildren") return std::nullopt;
        std::vector<AccessibilityElementPtr> windows;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // topLevelWidgets() also lists hidden windows, which the user cannot see.
            if (!w->isVisible()) continue;
            if (auto* iface = QAccessible::queryAccessibleInterface(w)) {
                windows.push_back(std::make_shared<QtAccessibleElement>(iface));
            }
        }
        return windows;
    }
    std::optional<TourPoint> pointAttribute(std::string_view) override { return std::nullopt; }
    void performAction(std::string_view) override {}
};

// Waits for the server's answer. The 0 asks for the atom to be created if the name is new, so
// XCB_ATOM_NONE comes back only when the request itself fails.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Reads a property of 32-bit items (windows, atoms, cardinals); empty when absent.
std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                 xcb_atom_t type) {
    // The length is counted in 32-bit units, so at most 4096 items are read; the first 0 leaves
    // the property in place.
    auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &free);
    // An absent property is answered with format 0 and so ends here too.
    if (!reply || reply->format != 32) return {};
    auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes are 3 items.
    int n = xcb_get_property_value_length(reply.get()) / 4;
    // Copies the items out, since the data belongs to the reply, which is freed on return.
    return {data, data + n};
}

std::optional<std::string> windowClass(xcb_connection_t* c, xcb_window_t w) {
    auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &free);
    if (!reply || reply->format != 8) return std::nullopt;
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    int len = xcb_get_property_value_length(reply.get());
    // WM_CLASS is "instance\0Class\0": the class names the program.
    std::string all(data, static_cast<std::size_t>(len));
    // For "foo\0Foo\0" the first NUL is at 3, the rest is "Foo\0", and stripping the trailing NUL
    // leaves "Foo".
    auto nul = all.find('\0');
    if (nul == std::string::npos) return all;
    std::string cls = all.substr(nul + 1);
    while (!cls.empty() && cls.back() == '\0') cls.pop_back();
    // An empty class falls back to the instance name before the first NUL.
    return cls.empty() ? all.substr(0, nul) : cls;
}

}  // namespace

std::vector<TourScreen> QtTourPlatform::screens() {
    std::vector<TourScreen> result;
    for (QScreen* s : QGuiApplication::screens()) result.push_back(tourScreenFromQt(s));
    return result;
}

std::optional<TourScreen> QtTourPlatform::mainScreen() {
    if (QScreen* s = QGuiApplication::primaryScreen()) return tourScreenFromQt(s);
    return std::nullopt;
}

std::int64_t QtTourPlatform::ownProcessId() {
    return ::getpid();
}

std::optional<TourRect> QtTourPlatform::trayIconFrame() {
    if (!hooks_.trayIconGeometry) return std::nullopt;
    QRect r = hooks_.trayIconGeometry();
    // An empty rectangle counts as no icon, so the tour gets no target without an area.
    if (r.isEmpty()) return std::nullopt;
    return tourRectFromQt(r);
}

// Returns nullopt when the windows cannot be listed at all, and an empty list when each one was
// filtered out. Every property read waits for the server, so the cost grows with the number of
// windows.
std::optional<std::vector<WindowListEntry>> QtTourPlatform::windowList(
    bool excludeDesktopElements) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11) return std::nullopt;
    xcb_connection_t* c = x11->connection();
    if (!c) return std::nullopt;  // the offscreen platform answers as X11 without a connection
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return std::nullopt;
    xcb_window_t root = screen->root;
    xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
    auto windows = property32(c, root, stacking, XCB_ATOM_WINDOW);
    // A window manager that does not keep this property looks the same as one with no windows.
    if (windows.empty()) return std::nullopt;
    xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
    xcb_atom_t typeAtom = atom(c, "_NET_WM_WINDOW_TYPE");
    xcb_atom_t stateAtom = atom(c, "_NET_WM_STATE");
    xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
    xcb_atom_t normal = atom(c, "_NET_WM_WINDOW_TYPE_NORMAL");
    xcb_atom_t dialog = atom(c, "_NET_WM_WINDOW_TYPE_DIALOG");
    xcb_atom_t desktop = atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
    xcb_atom_t dock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");

    std::vector<WindowListEntry> entries;
    // The stacking list runs bottom to top; the tour reads front to back.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        xcb_window_t w = *it;
        auto states = property32(c, w, stateAtom, XCB_ATOM_ATOM);
        // Minimised windows carry the hidden state and would otherwise be taken for windows on
        // screen.
        if (std::find(states.begin(), states.end(), hidden) != states.end()) continue;
        auto types = property32(c, w, typeAtom, XCB_ATOM_ATOM);
        // Docks and panels count as desktop elements along with the desktop itself.
        bool isDesktop = std::find(types.begin(), types.end(), desktop) != types.end() ||
                         std::find(types.begin(), types.end(), dock) != types.end();
        if (excludeDesktopElements && isDesktop) continue;
        WindowListEntry e;
        if (auto pid = property32(c, w, pidAtom, XCB_ATOM_CARDINAL); !pid.empty())
            e.ownerPid = pid[0];
        e.ownerName = windowClass(c, w);
        // A window that declares no type is treated as a normal one.
        bool isNormal = types.empty() ||
                        std::find(types.begin(), types.end(), normal) != types.end() ||
                        std::find(types.begin(), types.end(), dialog) != types.end();
        // Normal wins over the rest: a window with no type or a dialog gets 0, one that is only a
        // dock gets -1, and one that is only a utility window gets 3. The -1 appears only when
        // desktop elements are not excluded.
        e.layer = isNormal ? 0 : (isDesktop ? -1 : 3);
        // A window's own x and y are relative to its parent, often the window manager's frame, so
        // only the size is used from here. The position comes from translating its corner (0, 0)
        // to the root window.
        auto geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        auto translated = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
        // Either reply is null if the window closed since the list was read; the entry is then
        // kept without bounds from here.
        if (geometry && translated) {
            e.bounds = TourRect{double(translated->dst_x), double(translated->dst_y),
                                double(geometry->width), double(geometry->height)};
        }
        // xcb replies are allocated with malloc and belong to the caller; free accepts the null
        // ones.
        free(geometry);
        free(translated);
        entries.push_back(std::move(e));
    }
    return entries;
}

AccessibilityElementPtr QtTourPlatform::ownApplication() {
    return std::make_shared<QtApplicationElement>();
}

std::vector<TourPlatform::AppWindow> QtTourPlatform::appWindows() {
    std::vector<AppWindow> result;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        // frameGeometry includes the title bar and borders, whereas the bounds in windowList leave
        // out a frame added by the window manager.
        result.push_back({w->windowTitle().toStdString(), tourRectFromQt(w->frameGeometry())});
    }
    return result;
}

void QtTourPlatform::activateApplication() {
    if (QWidget* w = QApplication::activeWindow()) w->raise();
}

void QtTourPlatform::showSettingsWindow() {
    if (hooks_.showSettingsWindow) hooks_.showSettingsWindow();
}

// Gives nullopt when there is no application object to filter. Otherwise the caller keeps the
// token, which is what remove() needs.
std::optional<TourKeyMonitorPort::Token> QtTourKeyMonitor::install(
    std::function<bool(int keyCode)> handler) {
    if (!qApp) return std::nullopt;
    // One filter serves all handlers, so it is installed with the first of them only.
    if (!filtering_) {
        qApp->installEventFilter(this);
        filtering_ = true;
    }
    handlers_[next_] = std::move(handler);
    return next_++;
}

// An unknown token is harmless. Removing the last handler also takes the filter off, so that
// events no longer pass through it.
void QtTourKeyMonitor::remove(Token token) {
    handlers_.erase(token);
    if (handlers_.empty() && filtering_ && qApp) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
}

bool QtTourKeyMonitor::eventFilter(QObject* watched, QEvent* event) {
    // A key press is delivered to the focus widget (or, without one, to the window) first and then
    // to its parents while they ignore it: only the first delivery counts.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* focus = QApplication::focusWidget();
        // With a focused text field, the field's own delivery passes and the later one to its
        // parent is skipped. With no focus widget, only the window's delivery passes. Without this
        // test one press could run the handlers several times.
        if (focus ? widget != focus : !widget->isWindow())
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // Return and Enter share one code. Other keys are still reported, as -1, so a handler must
        // expect that value.
        int code = key->key() == Qt::Key_Escape                                    ? kEscapeKeyCode
                   : (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) ? 36
                                                                                   : -1;
        // A handler may install or remove handlers while it runs, which would disturb a loop over
        // handlers_ itself. One removed during the pass can still be called from the copy.
        auto copy = handlers_;
        for (auto& [token, handler] : copy) {
            // The first handler to return true consumes the press: the remaining handlers are not
            // asked and the widget does not receive it.
            if (handler(code)) return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace nimbrel
