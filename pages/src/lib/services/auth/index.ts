export { AuthService, USER_LOGIN_SHELL_PROPERTY, type LoginCode, type NewPasswordCode } from './auth-service';
export { ResultCode, SuccessCode, parseAuthCode, type AuthCode } from './codes';
export { DELTA_REFRESH_EXPIRES, type UserData } from './session-rules';
export { IdentityCredentials, awsGlobal } from './identity-credentials';
