/*
 * The user service: version check, service profiles (bootstrap), captchas,
 * registration, password reset, sign-in and token refresh.
 */

include "Service.thrift"
include "Data.thrift"

namespace cpp orvane.ovix

service UserStore {
  bool checkVersion(1: string clientName, 2: i16 ovixVersionMajor, 3: i16 ovixVersionMinor),

  Data.BootstrapInfo getBootstrapInfo(1: string locale),

  Data.CaptchaResult getCaptcha(1: string format, 2: i16 width, 3: i16 height)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  void registerUser(1: Data.RegisterParam param)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  void resetPassword(1: Data.ResetPwdParam param)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  void changePassword(1: Data.ChangePwdParam param)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.AuthenticationResult authenticate(1: Data.AuthenticationParam param)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.AuthenticationResult refreshAuthentication(1: string authenticationToken)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException),

  Data.User getUser(1: string authenticationToken)
      throws (1: Service.UserException userException,
              2: Service.SystemException systemException)
}
