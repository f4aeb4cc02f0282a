#pragma once

// The Accounts tab: the three connected accounts, the R2 bucket's billing figures with links
// into the dashboard and a Refresh button, and the cost comparison. Draws AccountsViewModel;
// showing the tab starts the model, hiding it stops the model's timer.

#include <QWidget>

#include "accounts/accounts_view_model.hpp"

class QFormLayout;
class QLabel;
class QPushButton;
class QProgressBar;
class QStackedWidget;

namespace nimbrel {

class CostComparisonView;

class AccountsView final : public QWidget {
public:
    AccountsView(AccountsViewModel& model, QWidget* parent = nullptr);

    CostComparisonView* costComparison() const { return comparison_; }
    // Tall enough for the accounts and the billing figures down to the Refresh button; the cost
    // comparison below may need scrolling.
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Indicator {
        QProgressBar* checking;
        QLabel* state;
    };
    struct Value {
        QLabel* text;
        QPushButton* connect;  // only the operation rows have one
    };
    Indicator accountRow(QFormLayout* form, const QString& name, const QString& caption,
                         const char* key, const std::string& url);
    Value valueRow(QFormLayout* form, const QString& label, const char* key, bool withConnect);
    void refresh();

    AccountsViewModel& model_;
    Indicator cloudflare_{};
    Indicator onePassword_{};
    Indicator github_{};
    Value storage_{};
    Value objects_{};
    Value classA_{};
    Value classB_{};
    Value estimate_{};
    QLabel* error_;
    QLabel* lastRefreshed_;
    QPushButton* refresh_;
    QProgressBar* refreshing_;
    QWidget* accountsBox_;
    QWidget* billingBox_;
    CostComparisonView* comparison_;
    Subscription watch_;
};

}  // namespace nimbrel
