export { NetworkCheckService } from './network-check-service';
