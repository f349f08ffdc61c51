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

    static constexpr std::chrono::milliseconds kLimit{3000};
    static constexpr std::chrono::milliseconds kBalanceLimit{15000};

  private:
    // Calls `done` once with the reply finished, or with nullptr when the
    // limit passed first.
    void send(QNetworkReply* reply, std::chrono::milliseconds limit,
              std::function<void(QNetworkReply*)> done);

    QString base_;
    QNetworkAccessManager manager_;
};

}  // namespace velnor::tray
