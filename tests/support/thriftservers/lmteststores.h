#ifndef LMTESTSTORES_H
#define LMTESTSTORES_H

// Test servers of the three remote services, served from in-memory state
// (LmTestServiceData) and scriptable per call (LmTestThriftServer).
//
//   auto data = std::make_shared<LmTestServiceData>();
//   LmTestFileStore files(data);
//   files.start();                       // 127.0.0.1:files.port()
//   files.scriptException("queryFile", notFound);
//   ... client calls ...
//   files.calls("createFile")[0].arg<FileInfo>(2)

#include <memory>

#include "lmtestservicedata.h"
#include "lmtestthriftserver.h"

class LmTestFileStore : public LmTestThriftServer
{
public:
    explicit LmTestFileStore(std::shared_ptr<LmTestServiceData> data = std::make_shared<LmTestServiceData>());
    LmTestServiceData &data() const { return *m_data; }
    // Transfer hosts named in the records created from now on, e.g. the
    // address() of LmTestFTHost peers.
    void setFileHosts(const std::vector<std::string> &hosts) { m_data->setFileHosts(hosts); }
    // A record as the service would hold it after an upload: hashid, format
    // and size, on the current hosts.
    orvane::ovix::FileInfo addFile(const std::string &hashid, const std::string &format, int64_t size);

protected:
    std::shared_ptr<apache::thrift::TProcessor> createProcessor() override;

private:
    std::shared_ptr<LmTestServiceData> m_data;
};

// Every operation takes the account from its token (INVALID_AUTH for an
// unknown token, AUTH_EXPIRED for an expired one).
class LmTestBookStore : public LmTestThriftServer
{
public:
    explicit LmTestBookStore(std::shared_ptr<LmTestServiceData> data = std::make_shared<LmTestServiceData>());
    LmTestServiceData &data() const { return *m_data; }

protected:
    std::shared_ptr<apache::thrift::TProcessor> createProcessor() override;

private:
    std::shared_ptr<LmTestServiceData> m_data;
};

// Sign-in compares the password as sent with the one registered; the sign-in
// id is the user name or the e-mail address.
class LmTestUserStore : public LmTestThriftServer
{
public:
    explicit LmTestUserStore(std::shared_ptr<LmTestServiceData> data = std::make_shared<LmTestServiceData>());
    LmTestServiceData &data() const { return *m_data; }

protected:
    std::shared_ptr<apache::thrift::TProcessor> createProcessor() override;

private:
    std::shared_ptr<LmTestServiceData> m_data;
};

// The three services on one state, started together. The bootstrap profile
// "default" names this user service and file-record service, and sign-ins
// name this book service.
class LmTestServices
{
public:
    LmTestServices();
    ~LmTestServices();
    bool start();
    void stop();

    std::shared_ptr<LmTestServiceData> data() const { return m_data; }
    LmTestUserStore &userStore() { return m_user; }
    LmTestBookStore &bookStore() { return m_book; }
    LmTestFileStore &fileStore() { return m_file; }

private:
    std::shared_ptr<LmTestServiceData> m_data;
    LmTestUserStore m_user;
    LmTestBookStore m_book;
    LmTestFileStore m_file;
};

#endif // LMTESTSTORES_H
