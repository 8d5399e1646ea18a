/*
 * Builds link labels whose clicks all pass through openLink, which checks the scheme before the
 * workspace gets the address.
 */
#include "VTHyperlink.h"

#include <QLabel>
#include <QUrl>

#include "VTWorkspace.h"

QString VTHyperlink::hyperlinkFromString(const QString& text, const QString& url) {
    // Both values go in with one arg() call; chained calls would take the %2 of an encoded "%2F"
    // in the address for the text's place.
    return QStringLiteral("<a href=\"%1\" style=\"color: blue; text-decoration: underline;\">%2</a>")
        .arg(url.toHtmlEscaped(), text.toHtmlEscaped());
}

bool VTHyperlink::openLink(const QString& url) {
    if (QUrl(url, QUrl::StrictMode).scheme().compare("https", Qt::CaseInsensitive) != 0) return false;
    return VTWorkspace::openWebURL(url.toStdString());
}

QLabel* VTHyperlink::makeLabel(const QString& text, const QString& url, QWidget* parent) {
    auto* label = new QLabel(hyperlinkFromString(text, url), parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Otherwise Qt would open the link itself and never emit linkActivated.
    label->setOpenExternalLinks(false);
    label->setCursor(Qt::PointingHandCursor);
    QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) { openLink(link); });
    return label;
}
