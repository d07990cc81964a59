#pragma once

#include <QObject>
#include <functional>

// Registers a Qt Test class so the folder's test program runs it.
int registerTestClass(const char* name, std::function<QObject*()> make);

#define KORVELA_TEST(Class) \
    static const int korvelaTest##Class = registerTestClass(#Class, [] { return static_cast<QObject*>(new Class); });
