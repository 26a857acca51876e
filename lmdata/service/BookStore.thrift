/* The book service: an account's bookshelves and books, numbered by update sequence numbers. */

include "Service.thrift"
include "Data.thrift"

namespace cpp orvane.ovix

service BookStore {
  Data.SyncState getSyncState(1: string authenticationToken)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.SyncChunk getSyncChunk(1: string authenticationToken, 2: i32 afterUSN,
                              3: i32 maxEntries, 4: Data.SyncChunkFilter filter)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  list<Data.Bookshelf> listBookshelves(1: string authenticationToken)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.Bookshelf getBookshelf(1: string authenticationToken, 2: string uuid)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  Data.Bookshelf getDefaultBookshelf(1: string authenticationToken)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.Bookshelf createBookshelf(1: string authenticationToken, 2: Data.Bookshelf bookshelf)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  i32 updateBookshelf(1: string authenticationToken, 2: Data.Bookshelf bookshelf)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  i32 expungeBookshelf(1: string authenticationToken, 2: string uuid)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  Data.BookList findBooks(1: string authenticationToken, 2: Data.BookFilter filter,
                          3: i32 offset, 4: i32 maxBooks, 5: Data.BookResultSpec resultSpec)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  Data.Book getBook(1: string authenticationToken, 2: string uuid, 3: bool withAnnotationData)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  binary getBookAnnotation(1: string authenticationToken, 2: string uuid)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  Data.Book createBook(1: string authenticationToken, 2: Data.Book book)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  i32 updateBook(1: string authenticationToken, 2: Data.Book book)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  i32 expungeBook(1: string authenticationToken, 2: string uuid)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException),

  i32 expungeBooks(1: string authenticationToken, 2: list<string> uuids)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException,
              3: Service.NotFoundException notFoundException)
}
