export default 'a .js file under "type": "module"';
