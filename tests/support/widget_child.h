// Tests find a window's widgets by their object names.
#pragma once

#include <QObject>

#include <gtest/gtest.h>

namespace zmtest {

// The window's child of this type and object name; a test failure when there is none.
template <typename T>
T* child(const QObject& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    if (!found) ADD_FAILURE() << "no child named " << name;
    return found;
}

// The first of the children named `one` or `other` (a widget whose name follows its state).
template <typename T>
T* child(const QObject& parent, const char* one, const char* other) {
    T* found = parent.findChild<T*>(one);
    return found ? found : child<T>(parent, other);
}

}  // namespace zmtest
