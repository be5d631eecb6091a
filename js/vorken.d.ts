// vorken in WebAssembly: the plain interface, on a module loaded at import.
import load, { DecoderConstructor, VorkenModule } from './factory.js';

export * from './factory.js';
export { load };
export default load;

export declare const decode: VorkenModule['decode'];
export declare const info: VorkenModule['info'];
export declare const verify: VorkenModule['verify'];
export declare const encode: VorkenModule['encode'];
export declare const Decoder: DecoderConstructor;
export declare const version: string;
