/*
 * Errors and limits of the Lumora remote services (user, book and
 * file-record service). The limits are collected by the compiler into
 * ServiceConstants; lmsvce compiles this file's code as well as lmdata.
 */

namespace cpp orvane.ovix

enum ErrorCode {
  UNKNOWN = 1,
  BAD_DATA_FORMAT = 2,
  PERMISSION_DENIED = 3,
  DATA_REQUIRED = 4,
  DATA_CONFLICT = 5,
  INVALID_AUTH = 6,
  LIMIT_REACHED = 7,
  AUTH_EXPIRED = 8,
  INTERNAL_ERROR = 9
}

/* A request the service refuses (bad data, missing rights, authentication). */
exception UserException {
  1: required ErrorCode errorCode,
  2: optional string detail
}

/* A failure inside the service. */
exception SystemException {
  1: required ErrorCode errorCode,
  2: optional string detail,
  3: optional i32 extra
}

/* An object named by the request does not exist. */
exception NotFoundException {
  1: optional string item,
  2: optional string value
}

const i32 USERNAME_LENGTH_MIN = 1
const i32 USERNAME_LENGTH_MAX = 64
const string USERNAME_PATTERN = "^[a-z]([a-z0-9_-]{0,62}[a-z0-9])?$"

const i32 PASSWORD_LENGTH_MIN = 1
const i32 PASSWORD_LENGTH_MAX = 64
const string PASSWORD_PATTERN = "^[A-Za-z0-9!#$%&'()*+,./:;<=>?@^_`{|}~\\[\\]\\\\-]{1,64}$"

const i32 EMAIL_LENGTH_MIN = 6
const i32 EMAIL_LENGTH_MAX = 255
const string EMAIL_PATTERN = "^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.([A-Za-z]{2,})$"

const i32 AUTH_TOKEN_LENGTH_MIN = 24
const i32 AUTH_TOKEN_LENGTH_MAX = 24
const string AUTH_TOKEN_PATTERN = "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"

const i32 UUID_LENGTH_MIN = 36
const i32 UUID_LENGTH_MAX = 36
const string UUID_PATTERN = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"

const i32 HASHID_LENGTH_MIN = 40
const i32 HASHID_LENGTH_MAX = 40
const string HASHID_PATTERN = "^[0-9a-f]{40}$"

const i32 BOOKSHELF_NAME_LENGTH_MIN = 1
const i32 BOOKSHELF_NAME_LENGTH_MAX = 100
const string BOOKSHELF_NAME_PATTERN = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,98}[^\\p{Cc}\\p{Z}])?$"

const i32 BOOK_TITLE_LENGTH_MIN = 1
const i32 BOOK_TITLE_LENGTH_MAX = 255
const string BOOK_TITLE_PATTERN = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,253}[^\\p{Cc}\\p{Z}])?$"

const i32 ANNOTATION_NAME_LENGTH_MIN = 0
const i32 ANNOTATION_NAME_LENGTH_MAX = 64
const string ANNOTATION_NAME_PATTERN = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,62}[^\\p{Cc}\\p{Z}])?$"

const i32 CONTAINER_SIZE_MAX = 10000
const i32 STRING_LENGTH_MAX = 1000000

const i32 BOOK_DESCRIPTION_LENGTH_MIN = 0
const i32 BOOK_DESCRIPTION_LENGTH_MAX = 600

const i32 BOOK_FORMAT_LENGTH_MIN = 0
const i32 BOOK_FORMAT_LENGTH_MAX = 16
const string BOOK_FORMAT_PATTERN = "^[0-9a-zA-Z]{0,16}$"

const i32 BOOK_PUBLISHER_LENGTH_MIN = 0
const i32 BOOK_PUBLISHER_LENGTH_MAX = 255
const string BOOK_PUBLISHER_PATTERN = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,253}[^\\p{Cc}\\p{Z}])?$"

const i32 BOOK_AUTHOR_LENGTH_MIN = 1
const i32 BOOK_AUTHOR_LENGTH_MAX = 255
const i32 BOOK_AUTHORS_COUNT_MAX = 5
const string BOOK_AUTHOR_PATTERN = "^[^\\p{Cc}\\p{Z}\"]([^\\p{Cc}\\p{Zl}\\p{Zp}\"]{0,253}[^\\p{Cc}\\p{Z}\"])?$"

const i32 BOOKSHELF_COUNT_MAX = 50

const i32 BOOK_COUNT_MAX = 1000

const i32 FILE_NAME_LENGTH_MIN = 0
const i32 FILE_NAME_LENGTH_MAX = 255

const i32 FILE_FORMAT_LENGTH_MIN = 0
const i32 FILE_FORMAT_LENGTH_MAX = 32
const string FILE_FORMAT_PATTERN = "^[0-9a-zA-Z]{0,32}$"

const i64 FILE_SIZE_MIN = 1
const i64 FILE_SIZE_MAX = 100000000

const i32 FILE_HOSTS_COUNT_MAX = 10
const i32 FILE_HOST_LENGTH_MIN = 1
const i32 FILE_HOST_LENGTH_MAX = 255

/* Interface version a client declares in UserStore.checkVersion. */
const i16 ovixVersionMajor = 1
const i16 ovixVersionMinor = 0
