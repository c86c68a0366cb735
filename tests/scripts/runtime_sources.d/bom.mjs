export default "ES module after a byte-order mark";
