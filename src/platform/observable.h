#pragma once
// One observable value: the current value and a changed() signal that listeners connect to. The
// signal lives in a non-template base because moc cannot process templates.

#include <QObject>

#include <utility>

class ObservableSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();
};

template <typename T>
class Observable final : public ObservableSignal {
public:
    explicit Observable(T initial = T{}, QObject* parent = nullptr) : ObservableSignal(parent), m_value(std::move(initial)) {}

    const T& value() const { return m_value; }
    const T& operator*() const { return m_value; }
    const T* operator->() const { return &m_value; }

    // Stores `value`; listeners are told only when it differs from the value held. Answers
    // whether they were told.
    bool set(T value) {
        if (value == m_value) return false;
        m_value = std::move(value);
        emit changed();
        return true;
    }

    // Stores `value` and tells the listeners even when it equals the value held (a record decoded
    // afresh counts as new).
    void replace(T value) {
        m_value = std::move(value);
        emit changed();
    }

private:
    T m_value;
};
