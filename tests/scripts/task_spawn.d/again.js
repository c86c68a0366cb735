print('a', a, 'b', b, 'c', typeof c, 'mine', typeof mine);
