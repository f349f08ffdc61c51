/*
 * Sends HTTP requests to the node's local API and turns each reply into one callback: parsed JSON,
 * a yes or no, or a PostOutcome. Requests pass through send, which races the reply's finished
 * signal against a timer and hands over a null reply when the timer wins. The GETs and post_json
 * share manager_, while post_once makes a manager for a single request. A reply is deleted after
 * its callback returns, so callbacks read what they need at once.
 */
#include "shell/local_api.hpp"

#include <memory>

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "protocol/json_read.hpp"

namespace velnor::tray {

namespace {

// The attribute is set only when an HTTP status has come in, so an empty result means the
// transport failed, while a 404 or 500 still gives a number.
std::optional<int> http_status(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

std::optional<json::Value> parse_body(QNetworkReply* reply) {
    const QByteArray body = reply->readAll();
    auto parsed =
        json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

LocalApi::LocalApi(QString base, QObject* parent) : QObject(parent), base_(std::move(base)) {
    manager_.setProxy(QNetworkProxy::NoProxy);
}

void LocalApi::send(QNetworkReply* reply, std::chrono::milliseconds limit,
                    std::function<void(QNetworkReply*)> done) {
    auto timer = new QTimer(reply);
    timer->setSingleShot(true);
    // Shared by the copies of finish in both signal handlers, so whichever fires first shuts out
    // the other.
    auto called = std::make_shared<bool>(false);
    auto finish = [reply, done = std::move(done), called](bool timed_out) {
        if (*called)
            return;
        *called = true;
        done(timed_out ? nullptr : reply);
        reply->deleteLater();
    };
    QObject::connect(timer, &QTimer::timeout, reply, [reply, finish] {
        // This must come before abort, which emits finished itself: with the flag already set that
        // second call is ignored, and the caller gets nullptr instead of an aborted reply.
        finish(true);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [finish] { finish(false); });
    timer->start(limit);
}

void LocalApi::fetch_status(JsonCallback done) {
    QNetworkRequest request(QUrl(base_ + "/status"));
    send(manager_.get(request), kLimit, [done = std::move(done)](QNetworkReply* reply) {
        if (reply == nullptr || !http_status(reply))
            return done(std::nullopt);
        done(parse_body(reply));
    });
}

void LocalApi::fetch_balance(JsonCallback done) {
    QNetworkRequest request(QUrl(base_ + "/balance"));
    send(manager_.get(request), kBalanceLimit, [done = std::move(done)](QNetworkReply* reply) {
        const auto status = reply != nullptr ? http_status(reply) : std::nullopt;
        if (!status || *status < 200 || *status > 299)
            return done(std::nullopt);
        done(parse_body(reply));
    });
}

void LocalApi::post_once(QObject* context, const QString& base, const std::string& path,
                         const std::string& body, std::chrono::milliseconds limit,
                         std::function<void(PostOutcome)> done) {
    // Owned by context, and the manager in turn owns the reply, so destroying context also drops
    // the timer and the pending callback.
    auto* manager = new QNetworkAccessManager(context);
    manager->setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(base + QString::fromStdString(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager->post(request, QByteArray::fromStdString(body));
    send(reply, limit, [manager, limit, done = std::move(done)](QNetworkReply* r) {
        PostOutcome outcome;
        // Either status or failure is filled: a 503 answer gives status 503, while a passed limit
        // of 3000 gives "no answer within 3000 ms" with refused left false.
        if (r == nullptr) {
            outcome.failure = "no answer within " + std::to_string(limit.count()) + " ms";
        } else if (auto status = http_status(r)) {
            outcome.status = status;
        } else {
            outcome.refused = r->error() == QNetworkReply::ConnectionRefusedError;
            outcome.failure = r->errorString().toStdString();
        }
        manager->deleteLater();
        done(std::move(outcome));
    });
}

void LocalApi::post_json(const std::string& path, const std::string& body, DoneCallback done,
                         std::chrono::milliseconds limit) {
    QNetworkRequest request(QUrl(base_ + QString::fromStdString(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    send(manager_.post(request, QByteArray::fromStdString(body)), limit,
         [done = std::move(done)](QNetworkReply* reply) {
             const auto status = reply != nullptr ? http_status(reply) : std::nullopt;
             done(status && *status >= 200 && *status <= 299);
         });
}

}  // namespace velnor::tray
