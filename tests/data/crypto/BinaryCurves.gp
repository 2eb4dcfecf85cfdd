\\ Finds the binary curves of the curve tests and prints them in the fixture format of
\\ BinaryCurves.txt (gp -q BinaryCurves.gp > BinaryCurves.txt). Elements are hexadecimal
\\ polynomials (bit i = coefficient of x^i) in the polynomial basis of the field's polynomial.
\\   167: x^167 + x^6 + 1, cofactor 2, r of 167 bits
\\   211: x^211 + x^11 + x^10 + x^8 + 1, cofactor 2, r of 211 bits
\\   168: x^168 + x^15 + x^3 + x^2 + 1, cofactor h = 2 mod 4, r of 161 bits; a is any element
\\        of trace 1 (the order depends on b and the trace of a only)
setrand(20261213);
tohex(z) = my(v = Vecrev(lift(z.pol)), n = 0); for(i = 1, #v, n += lift(v[i]) << (i - 1)); Strprintf("%x", n);
fromint(g, n) = my(s = 0 * g); for(i = 0, #binary(n) - 1, if(bittest(n, i), s += g^i)); s;
trace1(g) = my(i = 0); while(trace(g^i) != 1, i++); g^i;
cofactor2(m, poly, abyte) =
{
  my(g = ffgen(Mod(1, 2) * poly, 'g), a = fromint(g, abyte), b, E, N, r, P, G);
  if(trace(a) != 1, error("a needs trace 1"));
  while(1,
    b = random(g); E = ellinit([1, a, 0, 0, b]); N = ellcard(E);
    if(N % 4 == 2 && #binary(N / 2) == m && isprime(N / 2),
      r = N / 2;
      until(G != [0], P = random(E); G = ellmul(E, P, 2));
      printf("curve %d a=%x b=%s r=%x h=2 gx=%s gy=%s\n", m, abyte, tohex(b), r, tohex(G[1]), tohex(G[2]));
      return()));
}
cofactor2(167, x^167 + x^6 + 1, 0x2B);
cofactor2(211, x^211 + x^11 + x^10 + x^8 + 1, 0x1);
{
  my(g = ffgen(Mod(1, 2) * (x^168 + x^15 + x^3 + x^2 + 1), 'g), a = trace1(g), b, E, N, h, r, P, G);
  while(1,
    b = random(g); E = ellinit([1, a, 0, 0, b]); N = ellcard(E);
    for(hh = 1, 63, h = 4 * hh + 2;
      if(N % h == 0 && #binary(N / h) == 161 && isprime(N / h),
        r = N / h;
        until(G != [0], P = random(E); G = ellmul(E, P, h));
        printf("curve 168 a=%s b=%s r=%x h=%d gx=%s gy=%s\n", tohex(a), tohex(b), r, h, tohex(G[1]), tohex(G[2]));
        return())));
}
