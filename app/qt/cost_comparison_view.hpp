#pragma once

// The cost comparison chart: what the stored bytes would cost a month with four object stores,
// beside two products priced per user. The bars, amounts and scale come from CostComparison.

#include <QWidget>

#include <cstdint>

class QLabel;
class QSpinBox;
class QVBoxLayout;

namespace nimbrel {

class CostComparisonView final : public QWidget {
public:
    explicit CostComparisonView(QWidget* parent = nullptr);

    void setTotalBytes(std::int64_t totalBytes);
    std::int64_t totalBytes() const { return totalBytes_; }
    void setUserCount(std::int64_t users);
    std::int64_t userCount() const { return users_; }

private:
    void rebuild();

    std::int64_t totalBytes_ = 0;
    std::int64_t users_;
    QLabel* header_;
    QSpinBox* stepper_;
    QVBoxLayout* bars_;
};

}  // namespace nimbrel
