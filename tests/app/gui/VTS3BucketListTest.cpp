// The Amazon S3 page's bucket list against the signature-checking S3 peer: listed on a
// worker, sorted, renewed after New Bucket, silent when the server refuses, and a page
// that stays live while a server does not answer.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VTAdvViewController.h"
#include "VTS3Buckets.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Alerts.h"
#include "support/HelperProcess.h"
#include "support/S3Peer.h"
#include "support/TestHome.h"

namespace {

using Names = std::vector<std::string>;

// Collects message texts for later comparison. The lock lets a worker thread add a message while
// the test thread takes the log.
class RecordingAlerts : public platform::AlertPresenter {
public:
    void showMessage(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        log_.push_back(text);
    }
    bool askQuestion(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return false;
    }
    Names take() {
        std::lock_guard<std::mutex> guard(lock_);
        // The exchange leaves an empty log behind, so a later take() returns just the messages
        // that came after this one.
        return std::exchange(log_, {});
    }

private:
    std::mutex lock_;
    Names log_;
};

class S3BucketList : public testing::Test {
protected:
    void SetUp() override {
        platform::Value settings;
        settings["VolumesFolder"] = home_.file("Volumes");
        ASSERT_TRUE(vttest::writeDefaults(home_, settings));
        platform::setAlertPresenter(alerts_);
    }
    void TearDown() override {
        // The page goes while the presenter is still installed and the test's home still exists.
        page_.reset();
        platform::setAlertPresenter(nullptr);
    }
    std::shared_ptr<VTSiteParams> profile(int port, const std::string& secret) {
        auto site = std::make_shared<VTSiteParams>();
        site->setDefaultValuesForServerType(VTServerTypeS3, true);
        site->strSiteName = "S3";
        site->strSiteGUID = VTSiteParams::CreateGUID();
        site->iHttpSslMode = 0;
        site->strSiteHostNameOrIP = "127.0.0.1";
        // With the default port left on, the peer's own port, chosen at run time, would not count.
        site->bSiteUseDefPort = false;
        site->strSitePort = std::to_string(port);
        site->setStrSiteRemoteDir(vttest::S3Server::kBucket);
        site->setStrSiteUsername(vttest::S3Server::kAccessKey);
        site->SetSitePassword(secret);
        // Without retries one time-out ends a request, so the 3 s time-out of the last test fits
        // into its 4 s wait.
        site->iInetCmdRetryCnt = 0;
        return site;
    }
    // The S3 page of the profile, filled; waits for its first listing.
    void openPage(std::shared_ptr<VTSiteParams> site, bool wait = true) {
        // The fixture keeps the same profile object the page works on, so tests can read from
        // site_ what the page stored. Calling this again with site_ builds a second page on the
        // profile as it now stands.
        site_ = std::move(site);
        page_ = std::make_unique<VTAdvViewController>("Amazon S3 Settings", site_);
        page_->view()->show();
        page_->advCopySiteProfileDataIntoOutlets();
        if (wait) waitForWork();
    }
    void waitForWork() {
        // Both conditions are needed: no listing may be running, and New Bucket must be enabled
        // again after a creation. Events are processed during the wait, so results from the worker
        // can reach the page.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page_->isListingBuckets() && page_->btnNewBucket->isEnabled(); }, 30000))
            << "the bucket work did not end";
    }
    Names items() {
        Names names;
        for (int i = 0; i < page_->cbSiteS3BucketList->count(); ++i)
            names.push_back(page_->cbSiteS3BucketList->itemText(i).toStdString());
        return names;
    }

    // Members are destroyed in reverse order, so the home directory outlives the page, the profile
    // and the alerts.
    vttest::TestHome home_;
    std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
    std::shared_ptr<VTSiteParams> site_;
    std::unique_ptr<VTAdvViewController> page_;
};

TEST(S3Buckets, TheDefaultNameIsLowerCaseAndTheRulesOfANameAreChecked) {
    const std::string name = VTS3Buckets::defaultBucketName();
    // The prefix takes 8 of the 44 characters, which leaves 36 for the rest and stays under the
    // limit of 63 checked below.
    EXPECT_EQ(name.size(), 44u);
    EXPECT_EQ(name.rfind("vantora-", 0), 0u);
    EXPECT_EQ(VTS3Buckets::bucketNameProblem(name), "");
    // One entry for each way to fail: too short, a capital, an underscore, a blank, a slash, and
    // no name at all. The length limit follows, with 64 refused and 63 accepted.
    for (const char* bad : {"ab", "Upper-case", "under_score", "blank name", "a/b", ""})
        EXPECT_NE(VTS3Buckets::bucketNameProblem(bad), "") << bad;
    EXPECT_NE(VTS3Buckets::bucketNameProblem(std::string(64, 'a')), "");
    EXPECT_EQ(VTS3Buckets::bucketNameProblem(std::string(63, 'a')), "");
}

TEST_F(S3BucketList, TheListIsSortedAndRenewedAfterANewBucketAndTheRemoteFolderStays) {
    vttest::S3Peer peer;
    openPage(profile(peer.port(), vttest::S3Server::kSecretKey));
    EXPECT_EQ(items(), Names{vttest::S3Server::kBucket});
    EXPECT_EQ(page_->cbSiteS3BucketList->currentText().toStdString(), vttest::S3Server::kBucket);
    EXPECT_EQ(page_->cbSiteS3BucketList->currentIndex(), 0);

    page_->createBucketNamed("zeta-bucket");
    // Creation goes on after the call returns, so the message and the renewed list can be checked
    // only after this wait.
    waitForWork();
    EXPECT_EQ(alerts_->take(), Names{VTUTIL_LoadString("Success")});
    page_->createBucketNamed("alpha-bucket");
    waitForWork();
    EXPECT_EQ(alerts_->take(), Names{VTUTIL_LoadString("Success")});
    // Here only the number of names and the presence of the new one are checked; the order is
    // checked once the page has been filled again.
    const Names renewed = items();
    EXPECT_EQ(renewed.size(), 3u);
    EXPECT_NE(std::find(renewed.begin(), renewed.end(), "alpha-bucket"), renewed.end());
    // The new bucket is neither chosen nor typed in.
    EXPECT_EQ(page_->cbSiteS3BucketList->currentText().toStdString(), vttest::S3Server::kBucket);

    // A name S3 cannot take is refused before anything is sent.
    page_->createBucketNamed("Bad_Name");
    // There is no wait before this check: the refusal has to be reported by the time the call
    // returns.
    EXPECT_EQ(alerts_->take(), Names{VTUTIL_LoadString("VTSTR_S3_BADBUCKETNAME")});
    EXPECT_EQ(site_->strSiteRemoteDir(), vttest::S3Server::kBucket);

    // Filled again, the page sorts the list.
    openPage(site_);
    EXPECT_EQ(items(), (Names{"alpha-bucket", vttest::S3Server::kBucket, "zeta-bucket"}));
    page_->cbSiteS3BucketList->setEditText("alpha-bucket");
    // False means success here: the edited bucket name has reached the profile, as the next check
    // shows.
    ASSERT_FALSE(page_->advCopyOutletDataIntoSiteProfile());
    EXPECT_EQ(site_->strSiteRemoteDir(), "alpha-bucket");
}

TEST_F(S3BucketList, AWrongKeyGivesAnEmptyListWithoutAMessage) {
    vttest::S3Peer peer;
    openPage(profile(peer.port(), "wrong-secret"));
    EXPECT_EQ(items(), Names{});
    EXPECT_EQ(alerts_->take(), Names{});
    // The shown bucket comes from the profile, not from the listing, so it survives a refused
    // listing.
    EXPECT_EQ(page_->cbSiteS3BucketList->currentText().toStdString(), vttest::S3Server::kBucket);
    EXPECT_EQ(site_->strSiteRemoteDir(), vttest::S3Server::kBucket);
}

// A server that takes the connection and never answers: the page stays live, and going
// away while the listing waits drops its answer.
TEST_F(S3BucketList, ThePageStaysLiveWhileAServerDoesNotAnswer) {
    // This socket listens but accept() is never called. The kernel still completes the connection
    // from the backlog, so the client connects, sends its request and then waits for an answer.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so the system picks a free one; getsockname()
    // reads it back for the profile.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto site = profile(ntohs(address.sin_port), vttest::S3Server::kSecretKey);
    site->iInetCmdTimeout = 3;
    openPage(site, false);
    EXPECT_TRUE(page_->isListingBuckets());
    QElapsedTimer timer;
    timer.start();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(50);
    QTest::qWait(500);
    // A 50 ms timer could tick about ten times in 500 ms; asking for five leaves room for a slow
    // machine.
    EXPECT_GE(ticks, 5) << "the interface thread did not run while the listing waited";
    EXPECT_TRUE(page_->isListingBuckets());
    page_.reset();  // the page goes while its listing waits
    // Four seconds outlast the 3 s time-out, and events are processed meanwhile, so an answer
    // wrongly delivered to the destroyed page, or an alert about it, would show up here.
    QTest::qWait(4000);  // the worker ends by its time-out; its answer has no page to go to
    EXPECT_EQ(alerts_->take(), Names{});
    ::close(silent);
}

}  // namespace
