/*
 * Checks that the alert presenter shows its texts literally and hands the pressed button or the
 * typed text back to the caller. Each step arms answerWith first and then makes the presenter
 * call, which blocks until a button is pressed; the polling timer fires inside the dialog's own
 * event loop, reads the dialog and answers it. What was read comes back through two strings of the
 * test. The last step calls from a second thread while the test thread keeps processing events.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>
#include <thread>

#include "VTQtAlertPresenter.h"

namespace {

// Guessed rich text would render the tags, and a formatting pass could disturb %@, so getting
// exactly this string back rules out both.
const std::string kServerText = "<img src=\"/etc/passwd\"> 550 <b>Team</b> %@ denied";

// Once a dialog is up, reads it and presses the button with the text given.
void answerWith(const QString& button, QString* format, QString* text, const QString& typed = QString()) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(5);
    // Captures are copied because the lambda runs after this function has returned; the two result
    // pointers must outlive the dialog.
    QObject::connect(poll, &QTimer::timeout, [=] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        poll->stop();
        poll->deleteLater();
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            *format = box->textFormat() == Qt::PlainText ? "plain" : "other";
            *text = box->text();
        } else {
            for (QLabel* label : dialog->findChildren<QLabel*>()) {
                *format = label->textFormat() == Qt::PlainText ? "plain" : "other";
                *text = label->text();
            }
            if (QLineEdit* field = dialog->findChild<QLineEdit*>()) field->setText(typed);
        }
        for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
            if (b->text() == button) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << button.toStdString();
    });
    poll->start();
}

TEST(VTQtAlertPresenter, ServerTextsAreShownAsPlainTextAndAnswersComeBack) {
    VTQtAlertPresenter presenter;
    QString format, text;

    answerWith("OK", &format, &text);
    presenter.showMessage("Vantora", kServerText);
    EXPECT_EQ(format, "plain");
    EXPECT_EQ(text.toStdString(), kServerText);

    answerWith("Overwrite", &format, &text);
    // The answer is an index into the list: Overwrite, second of three, gives 1.
    EXPECT_EQ(presenter.askChoice("Vantora", kServerText, {"Rename", "Overwrite", "Cancel"}, 2), 1);
    EXPECT_EQ(format, "plain");

    answerWith("No", &format, &text);
    EXPECT_FALSE(presenter.askQuestion("Vantora", kServerText, "Yes", "No"));

    answerWith("OK", &format, &text, "New name");
    EXPECT_EQ(presenter.askText("Vantora", kServerText, "Old", "OK", "Cancel"), "New name");
    EXPECT_EQ(format, "plain");
    EXPECT_EQ(text.toStdString(), kServerText);

    answerWith("Cancel", &format, &text, "secret");
    EXPECT_EQ(presenter.askPassword("Vantora", "Password", "OK", "Cancel"), std::nullopt);

    // From a worker the dialog still runs on the interface thread, which keeps serving events.
    answerWith("Yes", &format, &text);
    bool answer = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = presenter.askQuestion("Vantora", "From a worker", "Yes", "No");
        done = true;
    });
    // Joining first would block the interface thread that has to run the dialog, and neither
    // thread could finish.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
    worker.join();
    EXPECT_TRUE(answer);
    EXPECT_EQ(text, "From a worker");
}

}  // namespace
