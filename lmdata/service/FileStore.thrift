/* The file-record service: one FileInfo per document file, by hashid. */

include "Service.thrift"
include "Data.thrift"

namespace cpp orvane.ovix

service FileStore {
  Data.FileInfo createFile(1: string appKey, 2: string sign, 3: Data.FileInfo file)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.FileInfo queryFile(1: string appKey, 2: string sign, 3: string hashid)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException)
}
