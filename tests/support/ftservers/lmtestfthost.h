#ifndef LMTESTFTHOST_H
#define LMTESTFTHOST_H

#include "lmtestframeserver.h"

#include <QMap>
#include <QSet>

// An in-memory file-transfer host. Files are kept by hashid with the byte
// ranges received; an upload is finished when its ranges cover the whole
// data and the data's SHA-1 (hexadecimal) equals the hashid.
//
// Answers: open for writing (mode bit 0x2) creates the file, or answers 7
// when it is finished; open for reading answers 6 unless the file is
// finished. A non-empty expected application key or sign answers 2 or 3 to
// any other. Seek to a negative position (or past the end when reading)
// answers 9. Reads and writes work at the connection's position, which an
// open sets to 0. Finish of an upload whose data is incomplete or does not
// hash to its hashid answers finishError() (8 unless set).
class LmTestFTHost : public LmTestFrameServer
{
public:
    struct Range
    {
        qint64 offset;
        qint64 size;
        bool operator==(const Range& o) const { return offset == o.offset && size == o.size; }
    };

    struct OpenRequest
    {
        QString appKey;
        QString sign;
        QString hashid;
        int mode = 0;
    };

    LmTestFTHost();
    ~LmTestFTHost() override;

    // Expected credentials; empty accepts any.
    void setCredentials(const QString& appKey, const QString& sign);
    void setFinishError(int code);

    // A finished file.
    void putFile(const QString& hashid, const QByteArray& data);
    // An unfinished upload holding the given ranges of data.
    void putPartial(const QString& hashid, const QByteArray& data, const QList<Range>& ranges);
    void removeFile(const QString& hashid);

    bool hasFile(const QString& hashid) const;
    bool isFinished(const QString& hashid) const;
    QByteArray fileData(const QString& hashid) const;
    QList<Range> fileRanges(const QString& hashid) const;
    int finishCount() const;
    QList<OpenRequest> openRequests() const;
    // The most files open at once, each from its accepted open request to
    // its finish request or hang-up. Unlike maxOpenConnections() this does
    // not lag behind a client that finished and then closed its connection.
    int maxOpenFiles() const;

    // Lower-case hexadecimal SHA-1 of data: the hashid the host expects.
    static QString hashidOf(const QByteArray& data);

protected:
    void handle(int connection, int type, const QByteArray& body, Reply& reply,
                LmTestFault* fault) override;
    void connectionClosed(int connection) override;

private:
    struct File
    {
        QByteArray data;
        QList<Range> ranges;
        bool finished = false;
    };
    struct Session
    {
        QString hashid;
        int mode = 0;
        qint64 pos = 0;
    };

    static void addRange(QList<Range>& ranges, qint64 offset, qint64 size);
    bool limitData(int type, qint64* count);

    QString m_appKey;
    QString m_sign;
    int m_finishError;
    int m_finishes;
    QMap<QString, File> m_files;
    QMap<int, Session> m_sessions;
    QList<OpenRequest> m_opens;
    QSet<int> m_openFiles;
    int m_maxOpenFiles = 0;
};

#endif // LMTESTFTHOST_H
