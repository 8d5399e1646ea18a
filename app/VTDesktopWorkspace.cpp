/*
 * Passes web addresses, files and folders to the desktop and returns whether the request was
 * accepted.
 */
#include "VTDesktopWorkspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QUrl>

bool VTDesktopWorkspace::openURL(const std::string& url) {
    QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != "http" && scheme != "https")) return false;
    return QDesktopServices::openUrl(address);
}

bool VTDesktopWorkspace::openFile(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

bool VTDesktopWorkspace::revealFolder(const std::string& path) {
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(path));
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{folder.toString()} << QString();
    // Blocks the caller for up to 5000 ms. An error or a timeout is not a ReplyMessage, so the
    // folder itself is then opened.
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    return QDesktopServices::openUrl(folder);
}
