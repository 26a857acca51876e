/*
 * Structures exchanged with the Lumora remote services. Times are
 * milliseconds since 1970-01-01 UTC (0: no time), uuids 36-character
 * lower-case texts, hashids the 40-digit lower-case hex SHA-1 of a file.
 */

namespace cpp orvane.ovix

/* Values of BookFilter.order. */
enum BookSortOrder {
  CREATED = 1,
  UPDATED = 2,
  TITLE = 3,
  UPDATE_SEQUENCE_NUMBER = 4
}

struct FileInfo {
  1: required string hashid,
  2: optional string name,
  3: optional string format,
  4: optional i64 size,
  5: optional list<string> hosts,
  6: optional i64 created,
  7: optional i64 updated
}

struct Bookshelf {
  1: optional string uuid,
  2: optional string name,
  3: optional i32 creator,
  4: optional i32 updateSequenceNum,
  5: optional bool defaultBookshelf,
  6: optional i64 created,
  7: optional i64 updated
}

struct Book {
  1: optional string uuid,
  2: optional string bookshelfUuid,
  3: optional string documentHashid,
  4: optional string coverHashid,
  5: optional string annotationHash,
  6: optional i32 annotationLength,
  7: optional binary annotationData,
  8: optional string title,
  9: optional string description,
  10: optional string format,
  11: optional string publisher,
  12: optional i64 published,
  13: optional list<string> authors,
  14: optional i32 creator,
  15: optional i32 updateSequenceNum,
  16: optional bool active,
  17: optional i64 created,
  18: optional i64 updated,
  19: optional i64 deleted
}

struct SyncState {
  1: optional i64 currentTime,
  2: optional i64 fullSyncBefore,
  3: optional i32 updateCount
}

struct SyncChunkFilter {
  1: optional bool includeBooks,
  2: optional bool includeBookAnnotations,
  3: optional bool includeBookshelves,
  4: optional bool includeExpunged
}

struct SyncChunk {
  1: optional i64 currentTime,
  2: optional i32 updateCount,
  3: optional i32 chunkHighUSN,
  4: optional list<Book> books,
  5: optional list<Bookshelf> bookshelves,
  6: optional list<string> expungedBooks,
  7: optional list<string> expungedBookshelves
}

struct BookFilter {
  1: optional i32 order,
  2: optional bool descending,
  3: optional bool inactive,
  4: optional string bookshelfUuid
}

struct BookResultSpec {
  1: optional bool includeBookshelfUuid,
  2: optional bool includeDocumentUuid,
  3: optional bool includeCoverUuid,
  4: optional bool includeAnnotationHash,
  5: optional bool includeAnnotationLength,
  6: optional bool includeAnnotationData,
  7: optional bool includeTitle,
  8: optional bool includeDescription,
  9: optional bool includeFormat,
  10: optional bool includePublisher,
  11: optional bool includePublished,
  12: optional bool includeAuthors,
  13: optional bool includeCreator,
  14: optional bool includeUpdateSequenceNum,
  15: optional bool includeActive,
  16: optional bool includeCreated,
  17: optional bool includeUpdated,
  18: optional bool includeDeleted
}

struct BookList {
  1: required i32 offset,
  2: required i32 total,
  3: required list<Book> books,
  4: optional i32 updateCount
}

struct User {
  1: optional i32 id,
  2: optional string username,
  3: optional string displayName,
  4: optional string email,
  5: optional i64 created,
  6: optional i64 updated
}

struct CaptchaResult {
  1: optional string kind,
  2: optional string captchaId,
  3: optional binary image,
  4: optional i64 timestamp
}

struct AuthenticationParam {
  1: optional string appKey,
  2: optional string sign,
  3: optional string signInId,
  4: optional string password
}

struct AuthenticationResult {
  1: required string authenticationToken,
  2: required i64 expiration,
  3: required i64 currentTime,
  4: optional User user,
  5: optional string bookstore,
  6: optional string extra
}

struct RegisterParam {
  1: optional string appKey,
  2: optional string sign,
  3: optional string username,
  4: optional string password,
  5: optional string email,
  6: optional string captchaId,
  7: optional string captchaCode,
  8: optional string deviceId
}

struct ResetPwdParam {
  1: optional string appKey,
  2: optional string sign,
  3: optional string account,
  4: optional string captchaId,
  5: optional string captchaCode,
  6: optional string applicationInfo,
  7: optional string platformInfo,
  8: optional string deviceInfo
}

struct ChangePwdParam {
  1: optional string appKey,
  2: optional string sign,
  3: optional string account,
  4: optional string resetkey,
  5: optional string oldpwd,
  6: optional string newpwd
}

struct BootstrapSettings {
  1: required string userStoreHost,
  2: required string fileStoreHost
}

struct BootstrapProfile {
  1: required string name,
  2: required BootstrapSettings settings
}

struct BootstrapInfo {
  1: required list<BootstrapProfile> profiles
}
