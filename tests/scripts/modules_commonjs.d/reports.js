function check(value) {
  if (!value) throw new RangeError('no value given');
}
check(0);
