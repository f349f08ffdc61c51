/*
 * Keeps one instance per user by means of a file lock, and carries a later start's arguments over
 * a local socket. acquire() listens only once the lock is held; a start that fails to get it calls
 * notify_running(), which writes one QDataStream message and disconnects. The listening side
 * gathers the bytes of each connection and decodes them at the disconnect, which serves as the end
 * of the message.
 */
#include "shell/single_instance.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>

#include "core/desktop.hpp"

namespace velnor::tray {

namespace {
constexpr int kHandOverMs = 2000;
}

std::filesystem::path SingleInstance::default_folder() {
    if (auto runtime = platform::env_text("XDG_RUNTIME_DIR");
        runtime && std::filesystem::path(*runtime).is_absolute())
        return *runtime;
    return QDir::tempPath().toStdString();
}

SingleInstance::SingleInstance(std::filesystem::path folder, QObject* parent) : QObject(parent) {
    const std::string name = std::string(kIdentifier) + "-" + std::to_string(::getuid());
    lock_path_ = folder / (name + ".lock");
    socket_path_ = QString::fromStdString((folder / (name + ".sock")).string());
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            // Drops a peer that stays connected for 2000 ms; the timer is the socket's child and
            // goes with it.
            auto* limit = new QTimer(socket);
            limit->setSingleShot(true);
            connect(limit, &QTimer::timeout, socket, &QObject::deleteLater);
            limit->start(kHandOverMs);
            auto received = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket,
                    [socket, received] { received->append(socket->readAll()); });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, received] {
                // Picks up bytes that no readyRead handler has read yet. The read order below must
                // match the write order in notify_running().
                received->append(socket->readAll());
                QDataStream in(*received);
                QStringList args;
                QString cwd;
                in >> args >> cwd;
                socket->deleteLater();
                // A cut or empty message leaves the stream at ReadPastEnd and raises no signal.
                if (in.status() == QDataStream::Ok)
                    emit second_instance(args, cwd);
            });
        }
    });
}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::acquire() {
    auto lock = platform::try_lock_file(lock_path_);
    if (!lock)
        return false;
    lock_ = std::move(*lock);
    // Must come after the lock: without it this could remove the socket of a running instance.
    QLocalServer::removeServer(socket_path_);  // left by an instance that crashed
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socket_path_);
    return true;
}

bool SingleInstance::notify_running(const QStringList& args, const QString& cwd) {
    // The running instance may still be starting: try for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverMs);
    // The deadline is checked only between attempts, so the last connection wait may run past it.
    while (std::chrono::steady_clock::now() < deadline) {
        QLocalSocket socket;
        socket.connectToServer(socket_path_);
        if (socket.waitForConnected(500)) {
            QByteArray bytes;
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << args << cwd;
            socket.write(bytes);
            const bool sent = socket.waitForBytesWritten(kHandOverMs);
            socket.disconnectFromServer();
            return sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void SingleInstance::release() {
    // The socket closes before the lock goes; in the other order a new instance could already be
    // listening on the same path.
    if (server_.isListening())
        server_.close();
    lock_.release();
}

}  // namespace velnor::tray
