#!/usr/bin/env perl
# Writes the identity check's inputs into the folder given: the same bytes on
# every machine and every run (a fixed xorshift generator, no library), so
# that two revisions are always compared on the same files.
#
#   bench/make_corpus.pl DIR        text, C source, binary, raw image, runs,
#                                   random bytes and an empty file
#   bench/make_corpus.pl --png DIR  a few small PNG files of different kinds
use strict;
use warnings;

my $png = @ARGV && $ARGV[0] eq '--png' ? shift @ARGV : '';
my $dir = shift @ARGV or die "usage: $0 [--png] DIR\n";
-d $dir or mkdir $dir or die "cannot make $dir: $!\n";

my $state = 2463534242;
sub rnd {    # xorshift32; 0 .. 2^32-1
  $state ^= ($state << 13) & 0xffffffff;
  $state ^= $state >> 17;
  $state ^= ($state << 5) & 0xffffffff;
  return $state;
}
sub below { return rnd() % $_[0]; }

sub put {
  my ($name, $data) = @_;
  open my $fh, '>:raw', "$dir/$name" or die "cannot write $dir/$name: $!\n";
  print $fh $data;
  close $fh or die "cannot write $dir/$name: $!\n";
}

my @words = qw(the of and to in is was that for it with as his on be at by had
  not are but from or have an they which one you were her all she there would
  their we him been has when who will more no if out so said what up its about
  into than them can only other new some could time these two may then do
  first any my now such like our over man me even most made after also did
  many before must through back years where much your way well down should
  because each just those people how too little state good very make world
  still own see men work long get here between both life being under never
  day same another know while last might us great old year off come since
  against go came right used take three compression window block stream
  tree symbol length distance literal Huffman iteration squeeze);

sub text {
  my ($size) = @_;
  my $out = '';
  my $line = '';
  while (length($out) < $size) {
    # Skewed towards the front of the list, as word use is.
    my $i = below(scalar @words);
    $i = below($i + 1) if below(3);
    my $w = $words[$i];
    $w = ucfirst $w if $line eq '';
    $line .= ($line eq '' ? '' : ' ') . $w;
    $line .= (',', '.', ';')[below(3)] if below(9) == 0;
    if (length($line) > 60 + below(15)) {
      $out .= "$line.\n";
      $out .= "\n" if below(6) == 0;
      $line = '';
    }
  }
  return substr($out, 0, $size);
}

sub source {
  my ($size) = @_;
  my @types = qw(int unsigned size_t double uint8_t uint32_t char);
  my @names = qw(count index length offset value total bits pos next limit
    cost best head tail symbol window);
  my $out = "#include <stddef.h>\n#include <stdint.h>\n\n";
  my $n = 0;
  while (length($out) < $size) {
    my $t = $types[below(scalar @types)];
    my $f = $names[below(scalar @names)] . '_' . $names[below(scalar @names)] . $n++;
    my @args = map { $types[below(scalar @types)] . ' ' . $names[below(scalar @names)] . $_ } 0 .. below(4);
    $out .= "static $t $f(" . join(', ', @args) . ") {\n";
    my $v = $names[below(scalar @names)];
    $out .= "  $t $v = " . below(1000) . ";\n";
    for (0 .. 2 + below(6)) {
      my $a = $names[below(scalar @names)];
      my $k = below(5);
      if ($k == 0) {
        $out .= "  for (size_t i = 0; i < " . below(300) . "; ++i) {\n    $v += $a * i;\n  }\n";
      } elsif ($k == 1) {
        $out .= "  if ($v > " . below(65536) . ") {\n    $v -= $a;\n  } else {\n    $v = $a << " . below(16) . ";\n  }\n";
      } elsif ($k == 2) {
        $out .= "  /* keep $a within the $names[below(scalar @names)] limit */\n";
      } else {
        $out .= "  $v = ($v ^ 0x" . sprintf('%x', rnd()) . "u) + $a;\n";
      }
    }
    $out .= "  return $v;\n}\n\n";
  }
  return substr($out, 0, $size);
}

sub binary {    # records, tables and code-like sequences, as in a program file
  my ($size) = @_;
  my $out = '';
  my @opcodes = map { pack('C*', map { below(256) } 0 .. below(6)) } 0 .. 40;
  my $addr = 0x400000;
  while (length($out) < $size) {
    my $k = below(4);
    if ($k == 0) {
      $out .= join '', map { $opcodes[below(scalar @opcodes)] } 0 .. 200;
    } elsif ($k == 1) {
      for (0 .. 50) { $addr += below(64) * 4; $out .= pack('V V', $addr, below(1 << 12)); }
    } elsif ($k == 2) {
      $out .= pack('v*', map { 1000 + below(50) } 0 .. 100);
    } else {
      $out .= "\0" x below(200) . join("\0", map { $words[below(scalar @words)] } 0 .. below(20));
    }
  }
  return substr($out, 0, $size);
}

sub image {    # width x height RGB: gradients, flat shapes, a little noise
  my ($w, $h) = @_;
  my $out = '';
  for my $y (0 .. $h - 1) {
    for my $x (0 .. $w - 1) {
      my ($r, $g, $b) = ($x & 255, $y & 255, ($x + $y) >> 2 & 255);
      ($r, $g, $b) = (200, 40, 40) if ($x - 180) ** 2 + ($y - 200) ** 2 < 80 ** 2;
      ($r, $g, $b) = (20, 90, 200) if $x > 300 && $x < 460 && $y > 60 && $y < 180;
      my $n = below(7) - 3;
      $out .= pack('C3', map { my $c = $_ + $n; $c < 0 ? 0 : $c > 255 ? 255 : $c } $r, $g, $b);
    }
  }
  return $out;
}

sub runs {    # runs of every length from one byte to far past the window
  my ($size) = @_;
  my $out = '';
  my $len = 1;
  while (length($out) < $size) {
    $out .= chr(below(256)) x $len;
    $out .= join '', map { chr(below(4) + 65) } 0 .. below(8);
    $out .= substr($out, -(1 + below(300)), 200) if length($out) > 300 && below(2);
    $len = $len < 70000 ? int($len * 1.7) + 1 : 1;
  }
  return substr($out, 0, $size);
}

sub random_bytes { return pack('V*', map { rnd() } 1 .. $_[0] / 4); }

# PNG files built with stored deflate blocks, so that nothing outside Perl
# is needed: the optimizer gets to choose every byte of the result.
my @crc_table = map {
  my $c = $_;
  $c = $c & 1 ? 0xedb88320 ^ ($c >> 1) : $c >> 1 for 1 .. 8;
  $c;
} 0 .. 255;
sub crc32 {
  my $c = 0xffffffff;
  $c = $crc_table[($c ^ $_) & 0xff] ^ ($c >> 8) for unpack('C*', $_[0]);
  return $c ^ 0xffffffff;
}
sub adler32 {
  my ($a, $b) = (1, 0);
  for (unpack('C*', $_[0])) { $a = ($a + $_) % 65521; $b = ($b + $a) % 65521; }
  return ($b << 16) | $a;
}
sub zlib_stored {
  my ($data) = @_;
  my $out = "\x78\x01";
  my $pos = 0;
  do {
    my $part = substr($data, $pos, 65535);
    $pos += length $part;
    my $n = length $part;
    $out .= pack('C v v', $pos >= length($data) ? 1 : 0, $n, $n ^ 0xffff) . $part;
  } while ($pos < length $data);
  return $out . pack('N', adler32($data));
}
sub chunk {
  my ($type, $data) = @_;
  return pack('N', length $data) . $type . $data . pack('N', crc32($type . $data));
}
# rows: list of scanline byte strings (without filter bytes)
sub png_file {
  my ($w, $h, $depth, $color, $rows, @extra) = @_;
  my $raw = join '', map { "\0" . $_ } @$rows;
  return "\x89PNG\r\n\x1a\n" . chunk('IHDR', pack('N N C C C C C', $w, $h, $depth, $color, 0, 0, 0))
    . join('', @extra) . chunk('IDAT', zlib_stored($raw)) . chunk('IEND', '');
}

if ($png) {
  my @rgb = map { my $y = $_; join '', map { pack('C3', $_ * 2, $y * 2, ($_ ^ $y) + below(4)) } 0 .. 127 } 0 .. 95;
  put('rgb.png', png_file(128, 96, 8, 2, \@rgb));
  my @pal = map { my $y = $_; join '', map { chr((($_ >> 3) + ($y >> 3)) % 12) } 0 .. 79 } 0 .. 79;
  my $plte = join '', map { pack('C3', $_ * 20, 255 - $_ * 20, 128) } 0 .. 11;
  put('palette.png', png_file(80, 80, 8, 3, \@pal, chunk('PLTE', $plte), chunk('tRNS', "\0\x80")));
  my @rgba = map { my $y = $_; join '', map {
      my $a = ($_ - 32) ** 2 + ($y - 32) ** 2 < 600 ? 255 : 0;
      pack('C4', below(256), $y * 4, $_ * 4, $a) } 0 .. 63 } 0 .. 63;
  put('alpha.png', png_file(64, 64, 8, 6, \@rgba, chunk('tEXt', "Comment\0kept only when asked")));
  my @gray = map { my $y = $_; join '', map { pack('n', $_ * 1000 + $y * 7) } 0 .. 47 } 0 .. 47;
  put('gray16.png', png_file(48, 48, 16, 0, \@gray));
} else {
  put('empty', '');
  put('text.txt', text(1_000_000));
  put('source.c', source(600_000));
  put('binary.bin', binary(900_000));
  put('image.rgb', image(512, 512));
  put('runs.bin', runs(2_000_000));
  put('random.bin', random_bytes(400_000));
}
