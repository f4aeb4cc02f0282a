#pragma once

// A rectangle as the window system's geometry gives it: an origin corner and a size. A negative
// width or height lays the rectangle out to the other side of its origin; the edges below are
// right either way. Whether y grows up or down is the user's choice (see its type's alias).

#include <cmath>
#include <cstdlib>

namespace nimbrel {

template <class T>
struct Rect {
    T x = 0;
    T y = 0;
    T width = 0;
    T height = 0;

    T minX() const { return width < 0 ? x + width : x; }
    T maxX() const { return width < 0 ? x : x + width; }
    T minY() const { return height < 0 ? y + height : y; }
    T maxY() const { return height < 0 ? y : y + height; }
    T midX() const { return (minX() + maxX()) / 2; }
    T midY() const { return (minY() + maxY()) / 2; }
    bool isEmpty() const { return width == 0 || height == 0; }
    // True when the two share interior area (touching edges do not count).
    bool intersects(const Rect& other) const {
        if (isEmpty() || other.isEmpty()) return false;
        return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() &&
               other.minY() < maxY();
    }
    // True when `other` lies wholly inside, edges included.
    bool contains(const Rect& other) const {
        return other.minX() >= minX() && other.minY() >= minY() && other.maxX() <= maxX() &&
               other.maxY() <= maxY();
    }
    Rect offsetBy(T dx, T dy) const { return {x + dx, y + dy, width, height}; }
    // Smaller by `dx` on the left and right and `dy` at both ends (larger for negative values).
    Rect insetBy(T dx, T dy) const {
        return {minX() + dx, minY() + dy, std::abs(width) - 2 * dx, std::abs(height) - 2 * dy};
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace nimbrel
