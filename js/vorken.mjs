// vorken in WebAssembly: the plain interface, on a module loaded once at
// import. `import load from 'vorken/factory'` gives modules of one's own.
import load from './factory.mjs';

export { VorkenError } from './factory.mjs';
export { load };
export default load;

const vorken = await load();
export const { decode, info, verify, encode, Decoder, version } = vorken;
