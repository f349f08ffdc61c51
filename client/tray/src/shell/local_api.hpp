// The tray app's one client of the node's local API: no proxy, and a limit
// on the whole request (connecting, sending, and the answer with its body).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include "protocol/json_value.hpp"

namespace velnor::tray {

inline constexpr std::string_view kNodeAddress = "http://127.0.0.1:17080";

// How one request ended: the status of an answer, or the transport's failure.
struct PostOutcome {
    std::optional<int> status;
    bool refused = false;  // nothing accepted the connection
    std::string failure;   // the failure's text when there is no status
};

class LocalApi : public QObject {
    Q_OBJECT
  public:
    explicit LocalApi(QString base, QObject* parent = nullptr);

    using JsonCallback = std::function<void(std::optional<json::Value>)>;
    using DoneCallback = std::function<void(bool)>;

    // GET "/status": the parsed body of any answer (the status code is not
    // looked at), or nothing on a transport failure or a body that is not JSON.
    void fetch_status(JsonCallback done);
    // GET "/balance" with 15 s: the parsed body of a 2xx answer, or nothing.
    void fetch_balance(JsonCallback done);
    // POST of a compact JSON body: true on a 2xx answer. The body of the
    // answer is not read.
    void post_json(const std::string& path, const std::string& body, DoneCallback done,
                   std::chrono::milliseconds limit = kLimit);

    // POST of a compact JSON body through a client of its own (no proxy, no
    // connection shared with other requests) with a limit on the whole
    // request; `done` gets how it ended, unless `context` is gone by then.
    static void post_once(QObject* context, const QString& base, const std::string& path,
                          const std::string& body, std::chrono::milliseconds limit,
                          std::function<void(PostOutcome)> done);

    static constexpr std::chrono::milliseconds kLimit{3000};
    static constexpr std::chrono::milliseconds kBalanceLimit{15000};

    // Calls `done` once with the reply finished, or with nullptr when the
    // limit passed first.
    static void send(QNetworkReply* reply, std::chrono::milliseconds limit,
                     std::function<void(QNetworkReply*)> done);

  private:
    QString base_;
    QNetworkAccessManager manager_;
};

}  // namespace velnor::tray
