/*
 * Fetches the update description and the package over HTTP, verifies the package and installs it.
 * All requests go through fetch(), which enforces a size cap, a total time limit and an idle limit
 * and reports exactly one result. Verifying and installing run on the global thread pool through
 * off_thread(), which brings the result back to the main thread. Callbacks are lost when the
 * updater is destroyed first, so its owner must keep it alive until they have run.
 */
#include "shell/updater.hpp"

#include <memory>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

namespace velnor::tray {

Updater::Updater(UpdaterConfig config, InstallTargets targets, UpdaterLimits limits,
                 QObject* parent)
    : QObject(parent), config_(std::move(config)), targets_(std::move(targets)), limits_(limits) {
    // Redirects are followed only when they do not leave https.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

void Updater::check(CheckDone done) {
    // The same limit serves for the total and the idle time, as a description is a single short
    // answer.
    fetch(QString::fromStdString(config_.address), limits_.description_cap,
          limits_.description_limit, limits_.description_limit, "update description",
          [this, done = std::move(done)](Result<std::string, std::string> body) {
              if (!body)
                  return done(Err(std::move(body).error()));
              done(offered_update(config_, *body));
          });
}

void Updater::download(const Update& update, DownloadDone done) {
    // Copied because the caller's reference may be gone when the fetch ends.
    auto checked = std::make_shared<Update>(update);
    fetch(QString::fromStdString(update.url), limits_.package_cap, limits_.download_limit,
          limits_.download_idle, "update package",
          [this, checked, done = std::move(done)](Result<std::string, std::string> body) {
              if (!body)
                  return done(std::move(body));
              // Shared between the job and the callback, so the package is not copied. It is moved
              // out only after verify_package() has returned, when the job no longer reads it.
              auto package = std::make_shared<std::string>(std::move(*body));
              off_thread([config = config_, checked,
                          package] { return verify_package(config, *checked, *package); },
                         [package, done](Status<std::string> verified) {
                             if (!verified)
                                 return done(Err(std::move(verified).error()));
                             done(std::move(*package));
                         });
          });
}

void Updater::install(const Update& update, std::string package, InstallDone done) {
    off_thread(
        [config = config_, checked = update, targets = targets_,
         package = std::move(package)]() -> Status<std::string> {
            // Verified again because the package has been in the caller's hands since download().
            // A failure returns before the installation begins.
            if (auto verified = verify_package(config, checked, package); !verified)
                return verified;
            return install_update_package(package, targets);
        },
        std::move(done));
}

void Updater::off_thread(std::function<Status<std::string>()> work, InstallDone then) {
    // Only carried by the worker and tested on the main thread, where the updater lives; a test on
    // the worker could be outdated by the time `then` runs.
    QPointer<Updater> self(this);
    QThreadPool::globalInstance()->start(
        [self, work = std::move(work), then = std::move(then)]() mutable {
            auto result = std::make_shared<Status<std::string>>(work());
            // Handed to the main thread through the application object, which
            // outlives this job; dropped there when the updater is gone by then.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, result, then = std::move(then)] {
                    if (self)
                        then(std::move(*result));
                },
                Qt::QueuedConnection);
        });
}

void Updater::fetch(const QString& url, std::uint64_t cap, std::chrono::milliseconds limit,
                    std::chrono::milliseconds idle, std::string what, DownloadDone done) {
    QNetworkRequest request{QUrl(url)};
    // Restarts with each transfer of bytes, so it catches a stalled connection; the deadline timer
    // below catches one that is merely too slow.
    request.setTransferTimeout(static_cast<int>(idle.count()));
    QNetworkReply* reply = manager_.get(request);

    struct State {
        std::string body;
        std::optional<std::string> failure;
        bool finished = false;
    };
    // Each connection below holds its own copy of `finish`, so the flag and the body must be
    // shared for the first ending to count for all.
    auto state = std::make_shared<State>();
    auto finish = [reply, state, what, done = std::move(done)](std::optional<std::string> failure) {
        if (state->finished)
            return;
        state->finished = true;
        // Before the abort, because abort() emits finished and would enter the handler below
        // again. The deadline timer's connection is not cut by this; the `finished` flag covers a
        // late timeout.
        reply->disconnect();
        if (!reply->isFinished())
            reply->abort();
        // Deferred, since this runs inside a handler of the reply itself.
        reply->deleteLater();
        if (failure)
            return done(Err(std::move(*failure)));
        done(std::move(state->body));
    };
    auto over_cap = [what, cap] {
        return fmt::format("the {} is larger than {} bytes", what, cap);
    };

    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    // The message shows whole seconds, cut off: a limit of 1500 ms reads as 1 s.
    connect(deadline, &QTimer::timeout, reply, [finish, what, limit] {
        finish(fmt::format("the {} did not arrive within {} s", what,
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    });
    deadline->start(limit);

    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, finish, cap, over_cap] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refuses early on the announced length. Without that header, the counting below still
        // applies.
        if (length.isValid() && length.toULongLong() > cap)
            finish(over_cap());
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state, finish, cap, over_cap] {
        const QByteArray bytes = reply->readAll();
        // Checked before appending, so the body never exceeds the cap. With a cap of 100 and 60
        // bytes held, 40 more are accepted and 41 end the fetch.
        if (state->body.size() + static_cast<std::uint64_t>(bytes.size()) > cap)
            return finish(over_cap());
        state->body.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    });
    connect(reply, &QNetworkReply::finished, reply, [reply, state, finish, what, cap, over_cap] {
        const QByteArray rest = reply->readAll();
        if (state->body.size() + static_cast<std::uint64_t>(rest.size()) > cap)
            return finish(over_cap());
        state->body.append(rest.constData(), static_cast<std::size_t>(rest.size()));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Qt also reports an error for answers such as 404. Testing for a missing status first
        // separates a failed connection from an answer, so a 404 is reported below by its status
        // code.
        if (reply->error() != QNetworkReply::NoError && !status.isValid())
            return finish(fmt::format("the {} could not be fetched: {}", what,
                                      reply->errorString().toStdString()));
        const int code = status.toInt();
        if (code < 200 || code > 299)
            return finish(fmt::format("the {} was answered with status {}", what, code));
        // Reached with a 2xx status when the transfer broke off afterwards; without this test a
        // partial body would count as complete.
        if (reply->error() != QNetworkReply::NoError)
            return finish(fmt::format("the {} could not be fetched: {}", what,
                                      reply->errorString().toStdString()));
        finish(std::nullopt);
    });
}

}  // namespace velnor::tray
