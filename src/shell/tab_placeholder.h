#pragma once
// The page of a tab whose screen is not part of this build yet: its title on an empty page.

#include <QWidget>

class TabPlaceholder final : public QWidget {
    Q_OBJECT

public:
    explicit TabPlaceholder(const QString& title, QWidget* parent = nullptr);
    QString title() const { return m_title; }

private:
    QString m_title;
};
