const never = imports.never;
never().then(() => print('answered?'), (error) => {
  print('child saw', error.message);
  print('call after the parent ended', never());
});
