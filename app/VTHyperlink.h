// Clickable link texts: a label whose text opens a secure web address.
#pragma once

#include <QString>

class QLabel;
class QWidget;

class VTHyperlink {
public:
    // The rich text of a blue, underlined link: the text and the address are escaped, so
    // neither is taken as markup.
    static QString hyperlinkFromString(const QString& text, const QString& url);
    // A label showing the link with a pointing-hand cursor. A click opens the address
    // through the workspace when it is an https address; nothing else is opened.
    static QLabel* makeLabel(const QString& text, const QString& url, QWidget* parent = nullptr);
    // Opens the address when it is an https address; false otherwise.
    static bool openLink(const QString& url);
};
