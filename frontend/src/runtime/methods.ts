// The numbers the page calls the program's bound methods by.
export const Method = {
  CheckModelBackend: 1328888836,
  GetAuthStatus: 14599403,
  GetGatewayStatus: 3035727601,
  GetModelBackendConfig: 3498947090,
  GetModels: 3107005965,
  GetPlatform: 3709063056,
  GetPreventSleep: 855713866,
  GetProxyStatus: 1800065723,
  GetProxyTraffic: 2407116426,
  Logout: 1110373539,
  SetModelBackend: 1629667504,
  SetPreventSleep: 2791642038,
  StartLogin: 1421317340,
} as const;

// The events the program sends.
export const Event = {
  AuthLogin: 'auth:login',
  AuthLogout: 'auth:logout',
  ProxyChanged: 'proxy:changed',
} as const;
